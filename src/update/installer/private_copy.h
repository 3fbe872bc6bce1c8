#pragma once
// The package and its signed manifest, taken out of the user's reach before anything
// is checked: each opened without following a link, required to be a regular file, and
// copied into a fresh folder of root's (0700) that the checks and the install then use.
#include <expected>
#include <filesystem>
#include <string>

namespace kuvo_update {

struct PrivateCopy {
  std::filesystem::path folder;
  std::filesystem::path package;
  std::filesystem::path manifest;
  std::filesystem::path signature;
};

// `base` is where the fresh folder is made (mkdtemp).
std::expected<PrivateCopy, std::string> copy_into_private_folder(const std::filesystem::path& package,
                                                                 const std::filesystem::path& base);

}  // namespace kuvo_update
