#pragma once
// How a downloaded release is handed over: the AppImage replaced in place, a package
// through pkexec and kuvo-update, or a package given to the desktop's own installer.
// Every child starts detached (a process group of its own, the null device for its
// streams, no descriptor of the client's), so it outlives the client.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kuvo_client {

// Starts `program` (a path) with `args` and the client's environment plus `extra_env`.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& extra_env);

// A regular file `name` in the PATH folders in order (absolute entries only); none
// without PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
// pkexec: the fixed system folders first, then PATH.
std::optional<std::filesystem::path> find_pkexec();

// The AppImage route: the downloaded file replaces `image` (mode 0755), then the
// relaunch script starts it once this process is gone.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& downloaded,
                                                  const std::filesystem::path& image,
                                                  const std::string& resume);

struct PackageRoute {
  std::filesystem::path package;
  std::filesystem::path installer;  // exe_dir()/kuvo-update
  std::filesystem::path app;        // the running executable
  std::string resume;               // "1" or "0"
};
// The privileged route: the first missing piece as the reason, else the started script.
std::expected<void, std::string> start_package_install(const PackageRoute& route);
// The desktop's installer for the package (or the opener): empty when something started.
std::expected<void, std::string> start_direct_install(const std::filesystem::path& package);

// ".deb" or ".rpm" after ASCII lower-casing; else empty.
std::string package_extension(const std::filesystem::path& path);

}  // namespace kuvo_client
