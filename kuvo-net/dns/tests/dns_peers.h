#pragma once
// Real resolvers for namespace tests: a client namespace whose only way anywhere is a
// veth to a server namespace holding dnsmasq and unbound instances, the built-in
// fallback addresses and addresses that swallow every packet. Nothing else is routed.
//
//   first     dnsmasq   who.test and refused.test → 10.9.0.1, big.test → 40 addresses;
//                       also on the server's IPv6 address (first_v6)
//   refusing  dnsmasq   no data, no upstream: REFUSED for everything
//   unbound   unbound   who.test → 10.9.0.2, refused.test REFUSED
//   fallback1 dnsmasq   on the first built-in fallback address: who.test → 10.9.0.53
//   fallback2, silent, silent2: routed to the server namespace, owned by no one there
//
// The exchange runs on the test thread after it entered `client`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo/settings.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_net::dns::testing {

inline kuvo_common::SocketAddr dns_at(std::string_view ip, std::uint16_t port = 53) {
  return {*kuvo_common::IpAddr::parse(ip), port};
}

struct DnsPeers {
  inline static const kuvo_common::SocketAddr first = dns_at("10.53.1.1");
  inline static const kuvo_common::SocketAddr first_v6 = dns_at("fd53::2");
  inline static const kuvo_common::SocketAddr unbound = dns_at("10.53.1.2");
  inline static const kuvo_common::SocketAddr refusing = dns_at("10.53.1.3");
  inline static const kuvo_common::SocketAddr scripted = dns_at("10.53.1.5");
  inline static const kuvo_common::SocketAddr silent = dns_at("10.53.1.9");
  inline static const kuvo_common::SocketAddr silent2 = dns_at("10.53.1.8");
  inline static const kuvo_common::SocketAddr fallback1 = dns_at(kuvo::settings::dns_fallback_resolver_1);
  inline static const kuvo_common::SocketAddr fallback2 = dns_at(kuvo::settings::dns_fallback_resolver_2);

  std::unique_ptr<kuvo_test::Netns> client, server;
  std::optional<kuvo_test::TempDir> temp_dir;
  std::filesystem::path dir;
  std::vector<kuvo_test::Child> daemons;
  std::string error;  // empty when everything came up

  DnsPeers() {
    if (auto r = set_up(); !r.empty()) error = r;
  }
  ~DnsPeers() {
    daemons.clear();  // stop them before their files go
  }

  std::string log_of(std::string_view name) const {
    std::ifstream in(dir / (std::string(name) + ".log"));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The process ids on a dnsmasq's log lines for one question (for instance "query[A]
  // big.test"): dnsmasq answers TCP queries from a child process, so a query fetched
  // again over TCP shows a second id.
  std::vector<std::string> query_pids(std::string_view name, std::string_view question) const {
    const std::string log = log_of(name);
    std::vector<std::string> pids;
    for (std::size_t at = log.find(question); at != std::string::npos; at = log.find(question, at + 1)) {
      const auto line_start = log.rfind('\n', at) + 1;
      const auto open = log.find('[', line_start), close = log.find(']', line_start);
      pids.push_back(log.substr(open + 1, close - open - 1));
    }
    return pids;
  }
  // Routes of the client towards the resolvers' network (taken away to break a path).
  int set_routes(bool present) const {
    return client->run({"ip", "route", present ? "replace" : "del", "10.53.1.0/24", "via", "10.53.0.2"});
  }

 private:
  std::string set_up() {
    auto c = kuvo_test::Netns::create("dnsc");
    auto s = kuvo_test::Netns::create("dnss");
    if (!c || !s) return "namespaces";
    client = std::move(*c);
    server = std::move(*s);
    if (!kuvo_test::link_veth(*client, "10.53.0.1/24", *server, "10.53.0.2/24")) return "veth";
    if (set_routes(true) != 0) return "route";
    if (client->run({"ip", "addr", "add", "fd53::1/64", "dev", "veth0", "nodad"}) != 0 ||
        server->run({"ip", "addr", "add", "fd53::2/64", "dev", "veth1", "nodad"}) != 0)
      return "IPv6 addresses";
    for (const auto& fb : {fallback1, fallback2}) {
      if (client->run({"ip", "route", "replace", fb.ip.to_string() + "/32", "via", "10.53.0.2"}) != 0)
        return "fallback route";
    }
    for (const auto& a : {first, unbound, refusing, scripted, fallback1}) {
      if (server->add_lo_address(a.ip.to_string() + "/32") != 0) return "lo address";
    }

    temp_dir.emplace("kuvo-dns-peers");
    dir = temp_dir->path();
    {
      std::ofstream hosts(dir / "big.hosts");
      for (int i = 1; i <= 40; ++i) hosts << "10.8.0." << i << " big.test\n";
    }
    start_dnsmasq("first", first,
                  {"--listen-address=" + first_v6.ip.to_string(), "--address=/who.test/refused.test/10.9.0.1",
                   "--addn-hosts=" + (dir / "big.hosts").string()});
    start_dnsmasq("refusing", refusing, {});
    start_dnsmasq("fallback1", fallback1, {"--address=/who.test/10.9.0.53"});
    {
      std::ofstream conf(dir / "unbound.conf");
      conf << "server:\n  interface: " << unbound.ip.to_string()
           << "\n  port: 53\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \""
           << dir.string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \""
           << (dir / "unbound.log").string()
           << "\"\n  log-queries: yes\n"
              "  access-control: 0.0.0.0/0 allow\n  do-ip6: no\n  module-config: \"iterator\"\n"
              "  local-zone: \"test.\" static\n  local-data: \"who.test. 300 IN A 10.9.0.2\"\n"
              "  local-zone: \"refused.test.\" refuse\nremote-control:\n  control-enable: no\n";
    }
    daemons.push_back(server->start({"unbound", "-d", "-c", (dir / "unbound.conf").string()}));

    // Ready when each one answers from inside the server namespace.
    for (const auto& a : {first, unbound, refusing, fallback1}) {
      bool up = false;
      for (int i = 0; i < 50 && !up; ++i) {
        up = server->output({"dig", "+short", "+tries=1", "+time=1", "@" + a.ip.to_string(), "who.test"})
                 .has_value();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!up) return "resolver " + a.to_string() + " did not come up";
    }
    return "";
  }

  void start_dnsmasq(std::string name, const kuvo_common::SocketAddr& at, std::vector<std::string> extra) {
    std::vector<std::string> argv{"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--bind-interfaces",
                                  "--user=root",
                                  "--pid-file=",
                                  "--log-queries=extra",
                                  "--listen-address=" + at.ip.to_string(),
                                  "--log-facility=" + (dir / (name + ".log")).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemons.push_back(server->start(argv));
  }
};

// A resolver we script ourselves, on DnsPeers::scripted in the server namespace: it
// records when each query arrives and, per arrival, may first send a forged answer from
// another port of the same address, and may answer for real (with 10.9.9.9).
class ScriptedResolver {
 public:
  struct Step {
    bool forged_from_other_port = false;
    bool forged_with_other_id = false;
    bool answer = false;
  };

  ScriptedResolver(const kuvo_test::Netns& ns, std::vector<Step> steps) : steps_(std::move(steps)) {
    std::atomic<bool> bound{false};
    thread_ = std::thread([this, &ns, &bound] {
      kuvo_test::EnterNetns in(ns);
      const int fd = open_bound(53), other = open_bound(5353);
      bound = true;
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        std::size_t index;
        {
          std::lock_guard lock(mutex_);
          index = arrivals_.size();
          arrivals_.push_back(std::chrono::steady_clock::now());
        }
        const Step step = index < steps_.size() ? steps_[index] : Step{};
        std::vector<std::uint8_t> query(buf, buf + n);
        auto send = [&](int from_fd, std::vector<std::uint8_t> reply) {
          ::sendto(from_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        };
        if (step.forged_from_other_port) send(other, answer_to(query, 66));
        if (step.forged_with_other_id) {
          auto forged = answer_to(query, 67);
          forged[1] ^= 0x5A;
          send(fd, forged);
        }
        if (step.answer) send(fd, answer_to(query, 9));
      }
      ::close(fd);
      ::close(other);
    });
    while (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ScriptedResolver() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // The query (a plain one: header and one question) turned into an answer with one A
  // record: 10.9.9.9 for the real answer, 10.66.66.<octet> for forged ones.
  static std::vector<std::uint8_t> answer_to(std::vector<std::uint8_t> q, std::uint8_t octet) {
    q[2] = 0x81;
    q[3] = 0x80;
    q[6] = 0;
    q[7] = 1;
    const std::uint8_t net = octet == 9 ? 9 : 66;
    const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, net, net, octet};
    q.insert(q.end(), std::begin(record), std::end(record));
    return q;
  }

 private:
  static int open_bound(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, DnsPeers::scripted.ip.to_string().c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace kuvo_net::dns::testing
