/*
 * Builds network namespaces for tests by running the `ip` tool and cleans them up along three
 * paths. Names go into a fixed table once the namespace exists; the destructor deletes normally, a
 * signal handler walks the table when SIGINT, SIGTERM or SIGHUP arrives, and a sweep before the
 * first creation removes those whose owner process is gone. Running programs, in or out of a
 * namespace, comes down to posix_spawnp plus waitpid. Entering a namespace instead moves just the
 * calling thread through setns.
 */
#include "tests/lib/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

extern char** environ;

namespace kuvo_test {

namespace {

// Names look like kt1234-a-1-77: prefix, owner's process id, tag, counter, random number. The
// sweep parses the owner back out, so the two must change together.
constexpr std::string_view kPrefix = "kt";
constexpr std::size_t kMaxLive = 64;

// Names of live namespaces, readable from a signal handler (fixed storage, no locks).
std::array<std::array<char, 64>, kMaxLive> g_live{};
std::atomic<bool> g_handlers_installed{false};

// An empty first character marks a slot as free, so clearing it both hides the name from the
// handler and lets the slot be reused.
void forget_on_signal(const std::string& name) {
  for (auto& slot : g_live) {
    if (std::string_view(slot.data()) == name) slot[0] = '\0';
  }
}

void remember_on_signal(const std::string& name) {
  for (auto& slot : g_live) {
    // The strict comparison leaves room for the terminating zero. A name that finds no slot is not
    // recorded, and the signal handler will not see it.
    if (slot[0] == '\0' && name.size() < slot.size()) {
      std::memcpy(slot.data(), name.c_str(), name.size() + 1);
      return;
    }
  }
}

// Kills every process whose network namespace is the file `ns_path`, as `ip netns
// pids` finds them, with async-signal-safe calls only (raw getdents64, no opendir).
void kill_processes_in(const char* ns_path) {
  // Device and inode together identify a namespace, whichever path leads to it, so this pair is
  // compared with each process's ns/net.
  struct stat ns {};
  if (stat(ns_path, &ns) != 0) return;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      // Records vary in length; the step is taken before any `continue`, or the loop would stay on
      // one entry.
      off += entry->d_reclen;
      pid_t pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      // Entries such as "self" stop the digit loop early and are skipped. This process is spared
      // because it still has the cleanup to finish.
      if (*c != '\0' || pid <= 0 || pid == getpid()) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/ns/net", pid);
      struct stat st {};
      if (stat(path, &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev) kill(pid, SIGKILL);
    }
  }
  close(proc);
}

// What `ip netns delete` does after killing what runs inside, with async-signal-safe
// calls only: a namespace whose processes lived on would keep them on its links.
void on_fatal_signal(int sig) {
  char path[96];
  for (auto& slot : g_live) {
    if (slot[0] == '\0') continue;
    std::snprintf(path, sizeof path, "/run/netns/%s", slot.data());
    kill_processes_in(path);
    // The name is a mount point, which cannot be unlinked while mounted; detaching works even if
    // it is still in use.
    umount2(path, MNT_DETACH);
    unlink(path);
  }
  // With the default action back in place, the raised signal ends the process, and its parent sees
  // a death by signal rather than a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  // `exchange` returns the old value, so one caller alone installs the handlers, even when threads
  // race here.
  if (g_handlers_installed.exchange(true)) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_fatal_signal);
}

pid_t spawn(const std::vector<std::string>& argv, bool quiet_stdout) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait without the child having ended, so EINTR tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void delete_namespace(const std::string& name) {
  // Deleting removes just the name; a process still inside would keep the namespace and its links
  // alive, so those go first.
  if (auto pids = command_output({"ip", "netns", "pids", name})) {
    std::istringstream in(*pids);
    for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
  }
  run_command({"ip", "netns", "delete", name});
  std::error_code ec;
  // Removes what set_resolver wrote. The error_code form reports a failure without throwing, which
  // matters because ~Netns calls this.
  std::filesystem::remove_all("/etc/netns/" + name, ec);
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, false);
  return pid < 0 ? -1 : wait_status(pid);
}

std::expected<std::string, int> command_output(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the duplicate made on
  // descriptor 1 does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(-1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    // Reads to the end before waiting: a child that fills the pipe would block, and waiting first
    // would then never finish.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  if (rc != 0) return std::unexpected(-1);
  const int status = wait_status(pid);
  if (status != 0) return std::unexpected(status);
  return out;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its id is overwritten; without the self check,
    // assigning an object to itself would end its own process.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

int Child::wait() {
  if (pid_ < 0) return -1;
  const int status = wait_status(pid_);
  // Once reaped, the id may be given to another process, so it is forgotten before the destructor
  // can signal it.
  pid_ = -1;
  return status;
}

void Child::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // 300 polls of 10 ms give the process about 3 seconds to end on SIGTERM before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void sweep_stale_namespaces() {
  auto list = command_output({"ip", "netns", "list"});
  if (!list) return;
  std::istringstream in(*list);
  for (std::string line; std::getline(in, line);) {
    // `ip netns list` may print an id after the name, as in "name (id: 0)"; the cut at the first
    // space drops it.
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    // For "kt1234-a-1-77" the dash is at 6, so this takes 4 characters from position 2: "1234".
    const std::string owner = name.substr(kPrefix.size(), dash - kPrefix.size());
    if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 delivers nothing and just tests for existence. Failing with EPERM means the owner
    // is alive, so ESRCH alone permits deletion.
    if (kill(std::stoi(owner), 0) != 0 && errno == ESRCH) delete_namespace(name);
  }
}

bool running_as_root() {
  if (geteuid() == 0) return true;
  if (root_required()) {
    // CI runs as root: a test that would skip there has lost its environment.
    std::fprintf(stderr, "needs root, and KUVO_REQUIRE_ROOT=1 makes that a failure\n");
    std::exit(1);
  }
  return false;
}

bool root_required() {
  const char* value = std::getenv("KUVO_REQUIRE_ROOT");
  return value != nullptr && std::string_view(value) == "1";
}

std::expected<std::unique_ptr<Netns>, std::string> Netns::create(std::string_view tag) {
  static std::once_flag swept;
  std::call_once(swept, sweep_stale_namespaces);
  install_handlers();
  static std::atomic<int> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::string(tag) + "-" +
                           std::to_string(++counter) + "-" + std::to_string(rng() % 32768);
  if (run_command({"ip", "netns", "add", name}) != 0) {
    return std::unexpected("ip netns add " + name + " failed");
  }
  remember_on_signal(name);
  // The object exists before lo is brought up, so the early return below deletes the namespace
  // through its destructor.
  auto ns = std::unique_ptr<Netns>(new Netns(name));
  if (run_command({"ip", "-n", name, "link", "set", "lo", "up"}) != 0) {
    return std::unexpected("cannot bring lo up in " + name);
  }
  return ns;
}

Netns::~Netns() {
  delete_namespace(name_);
  // Forgotten last, so that a signal arriving during the deletion still finds the name.
  forget_on_signal(name_);
}

int Netns::run(const std::vector<std::string>& argv) const {
  auto full = exec_prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full);
}

std::expected<std::string, int> Netns::output(const std::vector<std::string>& argv) const {
  auto full = exec_prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  return command_output(full);
}

Child Netns::start(const std::vector<std::string>& argv) const {
  auto full = exec_prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  // `ip netns exec` replaces itself with the program, so the held id becomes the program's own. A
  // failed spawn gives a Child holding -1.
  return Child(spawn(full, false));
}

void Netns::set_resolver(const std::vector<std::string>& servers) const {
  // `ip netns exec` mounts the files of this folder over those in /etc, so programs started that
  // way after this call see them; a thread using EnterNetns does not.
  const std::filesystem::path dir = "/etc/netns/" + name_;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "resolv.conf", std::ios::trunc);
  for (const auto& s : servers) out << "nameserver " << s << "\n";
}

int Netns::add_lo_address(std::string_view cidr) const {
  return run_command({"ip", "-n", name_, "addr", "add", std::string(cidr), "dev", "lo"});
}

std::expected<void, std::string> link_veth(const Netns& a, std::string_view addr_a, const Netns& b,
                                           std::string_view addr_b, std::string_view if_a,
                                           std::string_view if_b) {
  // Each end is created directly in its namespace, so neither appears in the host's, even briefly.
  // If a later step fails, the pair stays until a namespace goes.
  if (run_command({"ip", "-n", a.name(), "link", "add", std::string(if_a), "type", "veth", "peer", "name",
                   std::string(if_b), "netns", b.name()}) != 0) {
    return std::unexpected("cannot create the veth pair");
  }
  const struct {
    const Netns& ns;
    std::string_view ifname, addr;
  } ends[] = {{a, if_a, addr_a}, {b, if_b, addr_b}};
  for (const auto& e : ends) {
    std::vector<std::string> add = {
        "ip", "-n", e.ns.name(), "addr", "add", std::string(e.addr), "dev", std::string(e.ifname)};
    // A colon means IPv6, where duplicate address detection would leave the address tentative, and
    // not yet bindable, for a moment.
    if (e.addr.find(':') != std::string_view::npos) add.push_back("nodad");
    if (run_command(add) != 0) return std::unexpected("cannot add " + std::string(e.addr));
    if (run_command({"ip", "-n", e.ns.name(), "link", "set", std::string(e.ifname), "up"}) != 0) {
      return std::unexpected("cannot bring " + std::string(e.ifname) + " up");
    }
  }
  return {};
}

EnterNetns::EnterNetns(const Netns& ns) {
  // A namespace belongs to a thread: /proc/self would name the main thread's, which may differ
  // from the caller's.
  saved_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_fd_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

EnterNetns::~EnterNetns() {
  if (saved_fd_ >= 0) {
    // This acts on the thread that runs it, so the object must be destroyed on the thread that
    // created it.
    setns(saved_fd_, CLONE_NEWNET);
    close(saved_fd_);
  }
}

}  // namespace kuvo_test
