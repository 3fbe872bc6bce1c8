/*
 * Turns a release into JSON and back so that it can be kept on disk. Writing goes through
 * write_file_atomic. Reading reports every unusable file as none, so the caller cannot tell a
 * missing file from a malformed one.
 */
#include "src/core/update/release_file.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "src/core/files/write_file_atomic.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {

std::filesystem::path update_json_path() { return config_dir() / "update.json"; }

void remove_update_json() {
  std::error_code ignored;
  std::filesystem::remove(update_json_path(), ignored);
}

std::string release_json(const kuvo_update::Release& release) {
  // ordered_json keeps the insertion order; plain json would sort the keys and put sha256 first.
  nlohmann::ordered_json document;
  document["version"] = release.version;
  document["url"] = release.url;
  document["sha256"] =
      release.sha256 ? nlohmann::ordered_json(*release.sha256) : nlohmann::ordered_json(nullptr);
  return document.dump(2);
}

std::expected<void, std::error_code> write_release_file(const std::filesystem::path& path,
                                                        const kuvo_update::Release& release) {
  return write_file_atomic(path, release_json(release));
}

std::optional<kuvo_update::Release> read_release_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, bad or empty text yields a discarded value, which fails the
  // is_object test below.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto version = document.find("version");
  const auto url = document.find("url");
  const auto sha256 = document.find("sha256");
  if (version == document.end() || !version->is_string() || url == document.end() || !url->is_string())
    return std::nullopt;
  kuvo_update::Release release{
      .version = version->get<std::string>(), .url = url->get<std::string>(), .sha256 = {}};
  // A missing, null or non-string digest does not spoil the release: it is returned without one,
  // and download_release_file then refuses it.
  if (sha256 != document.end() && sha256->is_string()) release.sha256 = sha256->get<std::string>();
  return release;
}

}  // namespace kuvo_client
