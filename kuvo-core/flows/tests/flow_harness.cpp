// The flow harness: runs an instance's packet path on a TUN device with the engine's own
// flow tasks. The instance has a direct outbound (the final route) and a reject one,
// with these rules in order: the name blocked.test (from the fake address or sniffed)
// goes to the reject outbound; port 9200 is rejected by rule; curl (by process name)
// to port 9300 goes to the reject outbound. Sniffing and the process lookup are on, and
// a resolver that answers every query with a fake address (but names under slow.test,
// silent.test and big.test, which it asks the network resolver) and resolves names for
// the direct flows through one network resolver. The engine's sockets are bound to the
// uplink interface, as the socket protector does in the engine.
//
//   kuvo_flow_harness --tun ktun0 --addr 10.201.0.1/24 --mtu 1420 --resolver 10.203.0.2
//       --uplink veth0
//
// Log lines go to stderr ("D message", level from KUVO_LOG); "ready" follows once the
// device is open. SIGUSR1 writes the traffic totals: "totals <upload> <download>".
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/socket_protector.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/instance_run.h"
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-net/process/process_lookup.h"
#include "kuvo-net/router/domain.h"
#include "kuvo-tun/stack.h"
#include "kuvo-tun/system/bypass.h"
#include "kuvo-tun/tun_open.h"
#include "tests/lib/harness_args.h"
#include "tests/lib/harness_log.h"

namespace {

using kuvo_common::IpAddr;
namespace rt = kuvo_common::runtime;

using kuvo_test::die;
using kuvo_test::write_line;

}  // namespace

int main(int argc, char** argv) {
  kuvo_test::TunArgs tun_args;
  std::string uplink = "veth0";
  IpAddr resolver_address = IpAddr::v4(10, 203, 0, 2);
  kuvo_test::parse_harness_args(argc, argv, tun_args,
                                [&](const std::string& arg, const kuvo_test::TakeValue& value) {
                                  if (arg == "--resolver") {
                                    resolver_address = kuvo_test::ip_arg(arg, value());
                                  } else if (arg == "--uplink") {
                                    uplink = value();
                                  } else {
                                    return false;
                                  }
                                  return true;
                                });
  const std::string& tun = tun_args.tun;
  kuvo_core::TunnelParams params{tun_args.mtu, tun_args.address.address, tun_args.address.prefix};
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only the totals thread takes it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  kuvo_test::StderrSink sink;
  kuvo_common::install_log_sink(&sink, kuvo_test::log_level_from_env());
  kuvo_common::install_socket_protector(kuvo_tun::UplinkBinder(kuvo_tun::Uplink{uplink, 0}));

  auto opened = kuvo_tun::open_tun(tun, true);
  if (!opened) die("TUN " + tun + ": " + opened.error().text());
  const int fd = opened->fd;

  kuvo_tun::keep_worker_heaps();
  auto runtime = rt::Runtime::create(2);
  if (!runtime) die(runtime.error());
  auto device = kuvo_tun::open_tun_device((*runtime)->executor(), fd, opened->offload);
  if (!device) die("device: " + device.error().text());

  auto clock = std::make_shared<rt::SystemClock>();
  auto instance = std::make_shared<kuvo_core::Instance>();
  instance->outbounds = {kuvo_transport::DirectOutbound{}, kuvo_transport::RejectOutbound{}};
  auto router = std::make_shared<kuvo_net::Router>();
  kuvo_net::Rule by_name;
  by_name.domain.emplace();
  kuvo_net::add_domain_name(*by_name.domain, "blocked.test");
  router->entries.push_back({by_name, {kuvo_net::RouteAction::Route, 1}});
  kuvo_net::Rule by_port;
  by_port.ports = {9200};
  router->entries.push_back({by_port, {kuvo_net::RouteAction::Reject, 0}});
  kuvo_net::Rule by_process;
  by_process.ports = {9300};
  by_process.process_names = {"curl"};
  router->entries.push_back({by_process, {kuvo_net::RouteAction::Route, 1}});
  router->final_action = {kuvo_net::RouteAction::Route, 0};
  instance->router = router;
  instance->sniffing = true;
  instance->process_lookup = true;
  auto context = std::make_shared<kuvo_core::BuildContext>();
  context->process_lookup = std::make_shared<kuvo_net::ProcessLookup>();
  instance->context = context;
  instance->dns.fake_ips = std::make_shared<kuvo_net::FakeIpStore>(kuvo_net::kDefaultFakePool, std::nullopt);
  instance->dns.blocked = std::make_shared<kuvo_net::NodeBlockList>();
  auto resolver = std::make_shared<kuvo_net::dns::DnsResolver>();
  resolver->network = std::make_shared<kuvo_net::dns::NetworkResolvers>(
      std::vector<kuvo_common::SocketAddr>{{resolver_address, 53}}, std::vector<kuvo_common::SocketAddr>{},
      clock);
  resolver->final_kind = kuvo_net::dns::DnsServerKind::Fake;
  // Names under these go to the network resolver as they are, whatever the query type.
  kuvo_net::Rule asked_as_is;
  asked_as_is.domain.emplace();
  for (const char* suffix : {"slow.test", "silent.test", "big.test"}) {
    kuvo_net::add_domain_suffix(*asked_as_is.domain, suffix);
  }
  resolver->rules.push_back({asked_as_is, kuvo_net::dns::DnsServerKind::Local});
  resolver->fake_ips = [store = instance->dns.fake_ips](std::string_view name) {
    return store->allocate_fake_ip(name);
  };
  resolver->blocked = [list = instance->dns.blocked](std::string_view name) {
    return list->is_blocked_name(name);
  };
  instance->dns.resolver = resolver;

  std::thread([usr1, totals = instance->totals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&usr1, &signal) != 0) return;
      write_line("totals " + std::to_string(totals->upload.load()) + " " +
                 std::to_string(totals->download.load()));
    }
  }).detach();

  auto [ended_tx, ended_rx] = rt::channel<kuvo_core::RunEnded>(1);
  kuvo_core::RunInputs inputs{
      .tunnel = params,
      .device = *device,
      .instance = instance,
      .outbound_tasks = {},
      .fake_store = kuvo_core::FakeStoreSaving{instance->dns.fake_ips, std::make_shared<rt::Notify>()},
      .run_ended = std::move(ended_tx),
      .clock = clock};
  auto run = (*runtime)->spawn(kuvo_core::run_instance(std::move(inputs)));
  write_line("ready");
  auto wait_end = [&ended_rx]() -> asio::awaitable<void> { (void)co_await ended_rx.recv(); };
  (*runtime)->block_on(wait_end());
  return 0;
}
