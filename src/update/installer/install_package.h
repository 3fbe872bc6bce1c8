#pragma once
// What kuvo-update does as root with the package path the client hands it: copies the
// package and its signed manifest out of the user's reach, and installs the copy only
// when the release key signed the manifest, the copy's SHA-256 is the manifest's entry
// for its file name, and the package is ours and newer than what is installed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kuvo/settings.h"

namespace kuvo_update {

// The system tools, by absolute path.
struct PackageTools {
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkg_deb = "/usr/bin/dpkg-deb";
  std::string dpkg_query = "/usr/bin/dpkg-query";
  std::string rpm = "/usr/bin/rpm";
};

struct InstallerSetup {
  std::filesystem::path private_base = "/tmp";
  std::string public_key = std::string(kuvo::settings::update_public_key);
  std::string own_package = "kuvo-connect";
  PackageTools tools;
};

// Empty on success; else the one line for standard error.
std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const InstallerSetup& setup);

// SHA-256 of a file as 64 lower-case hex digits.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

}  // namespace kuvo_update
