#pragma once
// The release file over HTTPS into the cache's `update` folder, on an agent of its own:
// https only (redirects too, at most 10), no proxy, the system's name resolution, 10 s to
// connect and 30 s for the reply head, no limit on the whole. A release without a digest
// is refused before any byte is fetched: nothing unvouched is ever written.
#include <expected>
#include <filesystem>
#include <string>

#include "src/update/release_manifest.h"

namespace kuvo_client {

// `cache`/update, created with its parents and then set to 0700.
std::expected<std::filesystem::path, std::string> prepare_update_folder(const std::filesystem::path& cache);

// The checked file's path in `folder`, or the error text.
std::expected<std::filesystem::path, std::string> download_release_file(const kuvo_update::Release& release,
                                                                        const std::filesystem::path& folder);

}  // namespace kuvo_client
