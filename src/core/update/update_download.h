#pragma once
// The download worker's body: asks for the manifest once more (a newer release found
// now wins; a failed check keeps the offered one), fetches the file, and writes the
// signed manifest and its signature beside it for the root installer.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "src/core/update/fetch_release.h"

namespace kuvo_client {

class ApiClient;

// `<pkg>.manifest.json` and `<pkg>.manifest.sig`, mode 0600.
std::filesystem::path manifest_beside(const std::filesystem::path& package);
std::filesystem::path signature_beside(const std::filesystem::path& package);

// The downloaded file's path, or the error text.
std::expected<std::filesystem::path, std::string> download_update(FetchedRelease offered,
                                                                  const ApiClient& api,
                                                                  const std::filesystem::path& cache);

}  // namespace kuvo_client
