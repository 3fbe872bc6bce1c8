/*
 * Walks the origins in order. For each it fetches the manifest, checks that it parses as JSON,
 * fetches the signature, verifies it over the raw manifest text and only then reads the release
 * out. A failure up to and including the signature check moves on to the next origin. Once a
 * signature holds, that origin's answer is final, be it a release, nothing newer or a read error.
 */
#include "src/core/update/fetch_release.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "src/core/api/api_client.h"
#include "src/update/manifest_signature.h"
#include "src/update/update_texts.h"

namespace kuvo_client {
namespace {

constexpr const char* kDpkgOwnList = "/var/lib/dpkg/info/kuvo-connect.list";
constexpr const char* kDebianVersion = "/etc/debian_version";

std::expected<std::string, std::string> get_body(HttpTransport& agent, const Origin& origin,
                                                 std::string_view path) {
  auto reply = agent.perform(
      HttpRequest{.url = origin.url() + std::string(path), .post = false, .headers = {}, .body = {}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Any status counts: the body decides.
  if (reply->body_too_long) return std::unexpected(std::string("ответ длиннее предела"));
  return std::move(reply->body);
}

}  // namespace

kuvo_update::InstallKind current_install_kind() {
  // Presence is what counts: getenv returns null only for an absent variable, so an empty APPIMAGE
  // also selects this kind.
  if (std::getenv("APPIMAGE")) return kuvo_update::InstallKind::AppImage;
  // The error_code overloads keep exists from throwing; a path that cannot be examined counts as
  // absent.
  std::error_code ignored;
  if (std::filesystem::exists(kDpkgOwnList, ignored) || std::filesystem::exists(kDebianVersion, ignored))
    return kuvo_update::InstallKind::Deb;
  return kuvo_update::InstallKind::Rpm;
}

FetchResult fetch_release(const ApiClient& api, kuvo_update::InstallKind kind, std::string_view public_key,
                          std::string_view own_version) {
  const auto agent = api.current_agent();
  std::string error;
  for (const Origin& origin : api.origin_order()) {
    auto manifest = get_body(*agent, origin, kManifestPath);
    if (!manifest) {
      error = std::move(manifest.error());
      continue;
    }
    // The parsed value is dropped; parsing only weeds out bodies that are not JSON. get_body
    // accepts any status, so an HTML error page ends up here and the next origin is asked without
    // requesting a signature.
    try {
      [[maybe_unused]] const auto document = nlohmann::json::parse(*manifest);
    } catch (const nlohmann::json::exception& failure) {
      error = failure.what();
      continue;
    }
    auto signature = get_body(*agent, origin, kSignaturePath);
    if (!signature) {
      error = std::move(signature.error());
      continue;
    }
    if (!kuvo_update::verify_manifest_signature(*manifest, *signature, public_key)) {
      error = kuvo_update::texts::kBadSignature;
      continue;
    }
    auto release = kuvo_update::read_release_manifest(*manifest, origin.url(), kind, own_version);
    if (!release) return std::unexpected(std::move(release.error()));
    if (!*release) return std::nullopt;
    // The manifest moves on unchanged, because the signature covers these bytes and not a
    // re-serialised form.
    return FetchedRelease{std::move(**release), std::move(*manifest), std::move(*signature)};
  }
  return std::unexpected(std::move(error));
}

}  // namespace kuvo_client
