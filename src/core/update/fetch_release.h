#pragma once
// The release manifest from the account server's origins, counted only when the release
// key's signature over its exact bytes holds. The manifest and its signature travel on
// with the release, so the root installer can check the package against them itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kuvo/settings.h"
#include "src/update/release_manifest.h"

namespace kuvo_client {

class ApiClient;

struct FetchedRelease {
  kuvo_update::Release release;
  std::string manifest;   // the exact bytes that were signed
  std::string signature;  // base64, as served
};

// Nothing newer (none), a release, or the last origin's error text.
using FetchResult = std::expected<std::optional<FetchedRelease>, std::string>;

inline constexpr std::string_view kManifestPath = "/downloads/latest.json";
inline constexpr std::string_view kSignaturePath = "/downloads/latest.json.sig";

// The install kind of this installation: APPIMAGE set, else a dpkg system, else rpm.
kuvo_update::InstallKind current_install_kind();

// Asks the origins in order on the client's current agent; never changes which origin
// goes first.
FetchResult fetch_release(const ApiClient& api, kuvo_update::InstallKind kind,
                          std::string_view public_key = kuvo::settings::update_public_key,
                          std::string_view own_version = kuvo::settings::client_version);

}  // namespace kuvo_client
