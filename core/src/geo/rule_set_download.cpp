/*
 * Brings each named rule-set file up to date through a chain of sources. download_rule_sets skips
 * bad names and fresh files, then asks from_account_server, which compares the local copy and the
 * download with the manifest, and turns to from_mirrors when that gives no usable file. The
 * manifest is fetched on first need and kept in manifest_ for the downloader's life. All requests
 * go through get_, so the caller decides how they are made.
 */
#include "core/src/geo/rule_set_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/src/files/atomic_write.h"
#include "core/src/geo/rule_set_names.h"
#include "core/src/geo/srs_payload.h"
#include "core/src/log/service_log.h"
#include "kuvo/settings.h"

namespace kuvocore::geo {
namespace {

constexpr std::chrono::seconds kFreshFor{604800};  // seven days
constexpr mode_t kRuleSetMode = 0644;
constexpr std::string_view kAccountLabel = "kuvo";
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;
constexpr std::chrono::seconds kRequestLimit{30};
constexpr long kMaxRedirects = 5;

// Modified less than seven days ago, or in the future; a file that cannot be examined
// counts as missing.
bool is_fresh(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec)) +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(status.st_mtim.tv_nsec));
  // A future date gives a negative age, which is below the limit and so counts as fresh.
  return std::chrono::system_clock::now() - modified < kFreshFor;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error part way must not pass for a shorter file, so it gives nothing.
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Dates the file now without changing its bytes; failures are of no consequence.
void touch(const std::filesystem::path& path) {
  // There is no O_TRUNC, so the contents survive; the null times passed to futimens mean the
  // current time.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::futimens(fd, nullptr);
  ::close(fd);
}

std::string mirror_url(std::string_view form, std::string_view repo, std::string_view file) {
  std::string url(form);
  for (const auto& [field, value] : {std::pair{std::string_view("{repo}"), repo}, {"{file}", file}}) {
    if (const auto at = url.find(field); at != std::string::npos) url.replace(at, field.size(), value);
  }
  return url;
}

}  // namespace

GeoSources configured_geo_sources() {
  return {
      .origins = {std::string(kuvo::settings::geo_origin_1), std::string(kuvo::settings::geo_origin_2)},
      .mirror_forms = {std::string(kuvo::settings::geo_mirror_1), std::string(kuvo::settings::geo_mirror_2)},
      .geosite_repo = std::string(kuvo::settings::geo_geosite_repo),
      .geoip_repo = std::string(kuvo::settings::geo_geoip_repo),
      .mirror_label = std::string(kuvo::settings::geo_mirror_label),
  };
}

std::expected<std::string, WebError> geo_http_get(const std::string& url) {
  // refuse_longer goes with the body limit so that an oversized answer is an error; a cut body
  // could not be a whole rule set.
  const WebLimits limits{
      .body = kBodyLimit, .refuse_longer = true, .request = kRequestLimit, .redirects = kMaxRedirects};
  auto reply = https_get(url, {}, limits);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200)
    return std::unexpected(WebError{WebErrorKind::Status, fmt::format("HTTP {}", reply->status)});
  return std::move(reply->body);
}

bool store_rule_set(const std::filesystem::path& path, std::string_view bytes, std::string_view name,
                    std::string_view source) {
  if (!write_atomically(path, bytes, kRuleSetMode)) return false;
  // The size is a whole division, so a file below 1024 bytes is logged as 0.
  log_geo(fmt::format("🌍 Гео-данные обновлены: {} ({} КБ, {})", name, bytes.size() / 1024, source));
  return true;
}

// Returns the manifest or null. The pointer aims into manifest_, which is not assigned again once
// it has left NotFetched, so it holds for the downloader's life.
const GeoDownloader::Fetched* GeoDownloader::manifest() {
  if (std::holds_alternative<NotFetched>(manifest_)) {
    // Set before the loop so that a round in which every origin fails is remembered and not
    // repeated for the next file.
    manifest_ = NoManifest{};
    for (const std::string& origin : sources_.origins) {
      const auto body = get_(origin + "/api/geo/manifest.json");
      if (!body) continue;
      if (auto files = parse_manifest(*body)) {
        // The origin is kept with its list because the files are then asked from the same server.
        // A valid manifest ends the search even if it lists no files.
        manifest_ = Fetched{origin, std::move(*files)};
        break;
      }
    }
  }
  return std::get_if<Fetched>(&manifest_);
}

// TryMirrors means this source had nothing usable; Done and Stored both end the work on the file.
GeoDownloader::Outcome GeoDownloader::from_account_server(const std::filesystem::path& path,
                                                          const std::string& name) {
  const Fetched* fetched = manifest();
  if (!fetched) return Outcome::TryMirrors;
  const auto entry = fetched->files.find(name);
  if (entry == fetched->files.end()) return Outcome::TryMirrors;
  const ManifestEntry& want = entry->second;

  // The size is compared first, so a local file of another length is never hashed.
  if (const auto local = read_file(path);
      local && local->size() == want.size && sha256_hex(*local) == want.sha256) {
    // Without the new date an unchanged file would stay stale and be read and hashed again on each
    // later run.
    touch(path);
    return Outcome::Done;
  }
  const auto body = get_(fetched->origin + "/api/geo/h/" + want.sha256);
  if (!body) return Outcome::TryMirrors;
  if (body->size() == want.size && sha256_hex(*body) == want.sha256 && check_srs_payload(*body)) {
    // A failed write counts as Done: the bytes were good, so the mirrors are not asked.
    return store_rule_set(path, *body, name, kAccountLabel) ? Outcome::Stored : Outcome::Done;
  }
  log_geo(
      fmt::format("⚠️ {}: файл с сервера не сошёлся с манифестом", name));
  return Outcome::TryMirrors;
}

// Takes the first mirror body that passes the test. If writing it fails, the later mirrors are not
// tried.
bool GeoDownloader::from_mirrors(const std::filesystem::path& path, const std::string& name) {
  const std::string& repo = name.starts_with("geoip-") ? sources_.geoip_repo : sources_.geosite_repo;
  for (const std::string& form : sources_.mirror_forms) {
    const auto body = get_(mirror_url(form, repo, name));
    // Mirror files have no digest to test against: the header and body test alone.
    if (body && check_srs_payload(*body)) return store_rule_set(path, *body, name, sources_.mirror_label);
  }
  return false;
}

bool GeoDownloader::download_rule_sets(const std::filesystem::path& dir, std::span<const std::string> names) {
  if (names.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  bool written = false;
  for (const std::string& name : names) {
    // Tested before the name is joined to the directory, so a name with a slash or dots in its
    // stem cannot lead outside it.
    if (!is_rule_set_file_name(name)) continue;
    const std::filesystem::path path = dir / name;
    if (is_fresh(path)) continue;
    switch (from_account_server(path, name)) {
      case Outcome::Stored: written = true; break;
      case Outcome::Done: break;
      // from_mirrors stands left of || so that it still runs after an earlier file has set
      // written.
      case Outcome::TryMirrors: written = from_mirrors(path, name) || written; break;
    }
  }
  return written;
}

}  // namespace kuvocore::geo
