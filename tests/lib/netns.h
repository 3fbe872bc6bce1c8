#pragma once
// Network-namespace harness for C++ tests.
//
//   auto a = Netns::create("a"), b = Netns::create("b");
//   link_veth(*a, "10.9.0.1/24", *b, "10.9.0.2/24");
//   EXPECT_EQ(a->run({"ping", "-c1", "10.9.0.2"}), 0);
//   { EnterNetns in(*a); /* sockets made here live in a */ }
//
// A Netns is removed with everything running in it when the object goes away, and on
// SIGINT/SIGTERM/SIGHUP (the processes inside are killed first); namespaces of a run that was killed outright
// are swept by the next run (their names carry the owning process id). Nothing here touches the host
// namespace's links, routes or DNS. Needs root.
#include <sys/types.h>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo_test {

// Runs argv (no shell), waits, returns the exit status (-1 when it could not start,
// 128 + signal when killed).
int run_command(const std::vector<std::string>& argv);
// Runs argv and returns what it printed on standard output, or nothing on failure.
std::expected<std::string, int> command_output(const std::vector<std::string>& argv);

// A process started in the background; terminated (then killed) when destroyed.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Waits for the end and returns the exit status.
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

class Netns {
 public:
  static std::expected<std::unique_ptr<Netns>, std::string> create(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }
  int run(const std::vector<std::string>& argv) const;
  std::expected<std::string, int> output(const std::vector<std::string>& argv) const;
  Child start(const std::vector<std::string>& argv) const;
  // The resolv.conf that programs in this namespace see.
  void set_resolver(const std::vector<std::string>& servers) const;
  // Adds an address to the namespace's lo (extra test-host addresses).
  int add_lo_address(std::string_view cidr) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair with one end in each namespace; addresses with prefix; both ends up.
std::expected<void, std::string> link_veth(const Netns& a, std::string_view addr_a, const Netns& b,
                                           std::string_view addr_b, std::string_view if_a = "veth0",
                                           std::string_view if_b = "veth1");

// Moves the calling thread into a namespace until destroyed.
class EnterNetns {
 public:
  explicit EnterNetns(const Netns& ns);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_fd_ = -1;
  bool ok_ = false;
};

// Removes namespaces of earlier runs whose owner process is gone.
void sweep_stale_namespaces();

// False when not root, so that the test can skip; with KUVO_REQUIRE_ROOT=1 (as CI
// runs) not being root ends the test program as failed instead.
bool running_as_root();
bool root_required();

}  // namespace kuvo_test
