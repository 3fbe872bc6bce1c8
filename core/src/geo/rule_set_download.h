#pragma once
// Keeps rule-set files current: files missing or older than seven days come from the
// account server by digest when its manifest lists them, else from the public mirrors.
// Every file is tested before it is written whole, so the engine never reads a partial
// or foreign one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/geo/manifest.h"
#include "core/src/web/https_agent.h"

namespace kuvocore::geo {

struct GeoSources {
  std::vector<std::string> origins;       // account-server origins, in order
  std::vector<std::string> mirror_forms;  // https URL forms naming {repo} and {file}
  std::string geosite_repo;
  std::string geoip_repo;
  std::string mirror_label;  // the log's source of mirror files
};

// The built-in sources.
GeoSources configured_geo_sources();

// One GET: the body of a 200 answer, or why there is none.
using GeoGet = std::function<std::expected<std::string, WebError>(const std::string& url)>;

// The HTTPS agent with the downloads' limits: 30 s, https only, 32 MiB of body.
std::expected<std::string, WebError> geo_http_get(const std::string& url);

// One group of files' download context: the manifest is asked for at most once.
class GeoDownloader {
 public:
  GeoDownloader(GeoSources sources, GeoGet get) : sources_(std::move(sources)), get_(std::move(get)) {}

  // True when at least one file was written into `dir`.
  bool download_rule_sets(const std::filesystem::path& dir, std::span<const std::string> names);

 private:
  struct NotFetched {};
  struct NoManifest {};
  struct Fetched {
    std::string origin;
    Manifest files;
  };

  enum class Outcome : std::uint8_t { Done, Stored, TryMirrors };  // Done: nothing written

  const Fetched* manifest();
  Outcome from_account_server(const std::filesystem::path& path, const std::string& name);
  bool from_mirrors(const std::filesystem::path& path, const std::string& name);

  GeoSources sources_;
  GeoGet get_;
  std::variant<NotFetched, NoManifest, Fetched> manifest_;
};

// Writes the file whole with mode 0644 and logs it; false (and no log line) when the
// write failed.
bool store_rule_set(const std::filesystem::path& path, std::string_view bytes, std::string_view name,
                    std::string_view source);

}  // namespace kuvocore::geo
