/*
 * Hands a downloaded release to a child process, which spawn_detached starts. The AppImage route
 * swaps the file first and then starts a relaunch script; the package route starts a script that
 * runs the installer through pkexec; the direct route starts a desktop installer or xdg-open. Both
 * scripts wait for this process id to vanish, so the client has to exit after a successful start.
 * The relaunch script waits without limit, the package script for at most 300 polls of 0.2 s,
 * about a minute.
 */
#include "src/core/update/install_routes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "src/core/log/client_log.h"
#include "src/core/update/install_scripts.h"

extern char** environ;

namespace kuvo_client {
namespace {

constexpr const char* kShell = "/bin/sh";
// Where a system's pkexec lives; PATH is asked only after these.
constexpr const char* kSystemFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
constexpr const char* kDebInstallers[] = {"captain", "gdebi-gtk", "gnome-software"};
constexpr const char* kRpmInstallers[] = {"rpminstall", "gnome-software"};

// stat follows symbolic links, so a link to a regular file passes; a folder, a missing path or a
// failed stat does not.
bool is_regular(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Ties both spawn objects to a scope, so the early error return in spawn_detached destroys them
// too.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// kill -0 sends no signal and only tests that the process exists. exec then replaces the shell
// with the program in $1.
std::string relaunch_script(long pid) {
  return fmt::format("while kill -0 {} 2>/dev/null; do sleep 0.2; done; exec \"$1\"", pid);
}

// Success means only that the child was started: it is not waited for, and its exit status is not
// collected here.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view line(*entry);
    bool replaced = false;
    // Names are compared up to and including the '=', so KUVO_RESUME_CONNECT=1 displaces an
    // inherited KUVO_RESUME_CONNECT=0 but not a variable with a longer name. Each extra entry must
    // contain '=': without it npos + 1 wraps to 0, and the empty prefix would match every
    // inherited line.
    for (const auto& extra : extra_env)
      if (line.starts_with(extra.substr(0, extra.find('=') + 1))) replaced = true;
    if (!replaced) env_text.emplace_back(line);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // The pointers refer into env_text, so they are taken only after its last insertion; later
  // growth could move the strings. The same holds for argv below, and both arrays must end with a
  // null pointer.
  std::vector<char*> env;
  for (auto& line : env_text) env.push_back(line.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnAttributes s;
  // Blocked and ignored signals are inherited across exec. The empty mask and the default
  // dispositions keep the client's own signal setup out of the child.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&s.attr,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's own process id its group id, so signals sent to the client's group
  // do not reach it.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  // File actions run in the order they were added: descriptors 0 to 2 are put on the null device
  // first, then everything from 3 up is closed.
  for (int fd = 0; fd < 3 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The single-instance lock among them: the next client must be able to take it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // The posix_spawn family returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the program must already be a path, such as one from
  // find_in_path.
  rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), env.data());
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return {};
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  // With PATH "/usr/bin::bin:/opt" the folders /usr/bin and /opt are tested, while the empty entry
  // and "bin" are skipped. In the last round colon is npos, so substr takes the whole rest and the
  // loop ends after testing it.
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (folder.starts_with('/')) {
      const auto candidate = std::filesystem::path(folder) / name;
      if (is_regular(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_pkexec() {
  for (const char* folder : kSystemFolders) {
    const auto candidate = std::filesystem::path(folder) / "pkexec";
    if (is_regular(candidate)) return candidate;
  }
  return find_in_path("pkexec");
}

// Only the last extension counts: "kuvo.DEB" gives ".deb", "kuvo.deb.txt" gives an empty string.
std::string package_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension == ".deb" || extension == ".rpm" ? extension : std::string();
}

std::expected<void, std::string> replace_appimage(const std::filesystem::path& downloaded,
                                                  const std::filesystem::path& image,
                                                  const std::string& resume) {
  const auto folder = image.parent_path();
  if (folder.empty()) return std::unexpected(std::string("не найден каталог AppImage"));
  // The copy goes into the image's own folder because a rename replaces a file in one step only
  // within one file system, and the download may lie on another. Until that rename the old image
  // stays untouched.
  const auto temporary = folder / ".kuvoconnect-update.tmp";
  std::error_code error;
  // The outcome of this removal does not matter: copy_file sets the error code anew.
  std::filesystem::remove(temporary, error);
  std::filesystem::copy_file(downloaded, temporary, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(fmt::format("нет прав на {}: {}", folder.string(), error.message()));
  std::filesystem::permissions(temporary, static_cast<std::filesystem::perms>(0755), error);
  if (error) return std::unexpected(error.message());
  std::filesystem::rename(temporary, image, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(error.message());
  }
  // The new image is already in place, so a failure to delete the download is ignored.
  std::filesystem::remove(downloaded, error);
  return spawn_detached(kShell, {"-c", relaunch_script(static_cast<long>(::getpid())), "sh", image.string()},
                        {"KUVO_RESUME_CONNECT=" + resume});
}

std::expected<void, std::string> start_package_install(const PackageRoute& route) {
  if (package_extension(route.package).empty())
    return std::unexpected(fmt::format("не пакет: {}", route.package.string()));
  if (!is_regular(route.installer)) return std::unexpected(fmt::format("нет {}", route.installer.string()));
  const auto pkexec = find_pkexec();
  if (!pkexec) return std::unexpected(std::string("нет pkexec"));
  // After "sh", which becomes $0, the order must match the script's $1 to $6. The script writes
  // install.log beside the package. On exit code 0 it deletes the package and starts the app, on
  // 126 it just starts the app, on 127 it offers the package to desktop installers, and on any
  // other code it starts the app with KUVO_UPDATE_FAILED=1.
  return spawn_detached(
      kShell,
      {"-c", std::string(kInstallScript), "sh", std::to_string(::getpid()), route.package.string(),
       route.installer.string(), route.app.string(), route.resume, pkexec->string()},
      {});
}

std::expected<void, std::string> start_direct_install(const std::filesystem::path& package) {
  const auto extension = package_extension(package);
  // Anything that is not .deb takes the rpm list; the extension is not rejected here as it is in
  // start_package_install.
  const auto* begin = extension == ".deb" ? std::begin(kDebInstallers) : std::begin(kRpmInstallers);
  const auto* end = extension == ".deb" ? std::end(kDebInstallers) : std::end(kRpmInstallers);
  for (const auto* name = begin; name != end; ++name) {
    const auto found = find_in_path(*name);
    if (!found) continue;
    std::vector<std::string> args{package.string()};
    // gnome-software takes the file as the value of this option, so the option goes in front of
    // the path.
    if (found->string().ends_with("gnome-software")) args.insert(args.begin(), "--local-filename");
    // Only the first installer found is tried. If it does not start, the failure is logged and the
    // package goes to xdg-open instead of the next name in the list.
    auto started = spawn_detached(*found, args, {});
    if (started) return started;
    log_line(kClientPrefix, fmt::format("{} не запустился: {}", found->string(), started.error()));
    break;
  }
  const auto opener = find_in_path("xdg-open");
  if (!opener) return std::unexpected(fmt::format("нечем открыть {}", package.string()));
  return spawn_detached(*opener, {package.string()}, {});
}

}  // namespace kuvo_client
