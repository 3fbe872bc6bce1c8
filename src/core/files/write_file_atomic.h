#pragma once
// Writes a file that another run reads, so that a reader sees the old bytes or the new
// ones and a crash never leaves an empty file: the bytes go to a sibling named with the
// extension "tmp" (created owner-only before its first byte), which is flushed, renamed
// over the target, and then the folder is flushed. Missing folders are made owner-only.
// Writers of one path in this process take turns; the temporary name is shared.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kuvo_client {

// Owner-only modes: account.json holds the only login credential.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Makes `folder` and its missing ancestors with kPrivateFolderMode.
std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder);

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes);

}  // namespace kuvo_client
