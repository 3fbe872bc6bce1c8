#pragma once
// update.json: the offered release, kept across restarts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "src/update/release_manifest.h"

namespace kuvo_client {

// The configuration folder's update.json.
std::filesystem::path update_json_path();
// Deletes update.json; errors are ignored.
void remove_update_json();

// Pretty JSON, two-space indent, members version, url, sha256 (null without a digest).
std::string release_json(const kuvo_update::Release& release);
std::expected<void, std::error_code> write_release_file(const std::filesystem::path& path,
                                                        const kuvo_update::Release& release);
// None when the file cannot be read or does not hold a release.
std::optional<kuvo_update::Release> read_release_file(const std::filesystem::path& path);

}  // namespace kuvo_client
