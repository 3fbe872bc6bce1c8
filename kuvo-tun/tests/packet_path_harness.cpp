// The packet-path harness: owns a TUN device and runs an instance's packet path on it
// (the stack task with a small accept loop) with the test relay flow, which sends every
// connection and session on to the upstream host, same port. Tests and the benchmark
// start it inside a network namespace; applications there reach the upstream host in
// a second namespace through the TUN device.
//
//   kuvo_packet_path_harness --tun ktun0 --addr 10.201.0.1/24 --mtu 1420 --upstream 10.203.0.2
//       [--events] [--no-offload]
//
// Log lines go to stderr ("D message", level from KUVO_LOG: error..trace, default
// info); with --events also one line per announced connection and per datagram
// ("tcp A → B", "udp A → B N"). "ready" follows once the device is open. The device
// is opened with offload (virtio-net header, TSO) unless --no-offload; "TUN: offload
// on|off" on stderr says which it got.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-tun/stack.h"
#include "kuvo-tun/tests/relay_flow.h"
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
  IpAddr upstream = IpAddr::v4(10, 203, 0, 2);
  bool events = false;
  bool offload = true;
  kuvo_test::parse_harness_args(argc, argv, tun_args,
                                [&](const std::string& arg, const kuvo_test::TakeValue& value) {
                                  if (arg == "--upstream") {
                                    upstream = kuvo_test::ip_arg(arg, value());
                                  } else if (arg == "--events") {
                                    events = true;
                                  } else if (arg == "--no-offload") {
                                    offload = false;
                                  } else {
                                    return false;
                                  }
                                  return true;
                                });
  const std::string& tun = tun_args.tun;
  kuvo_tun::testing::PathParams params{tun_args.mtu, tun_args.address.address, tun_args.address.prefix};
  ::signal(SIGPIPE, SIG_IGN);

  kuvo_test::StderrSink sink;
  kuvo_common::install_log_sink(&sink, kuvo_test::log_level_from_env());

  auto opened = kuvo_tun::open_tun(tun, offload);
  if (!opened) die("TUN " + tun + ": " + opened.error().text());
  const int fd = opened->fd;
  std::fprintf(stderr, "TUN: offload %s\n", opened->offload ? "on" : "off");

  kuvo_tun::keep_worker_heaps();
  auto runtime = rt::Runtime::create(2);
  if (!runtime) die(runtime.error());
  auto device = kuvo_tun::open_tun_device((*runtime)->executor(), fd, opened->offload);
  if (!device) die("device: " + device.error().text());

  std::function<void(const std::string&)> event;
  if (events) event = [](const std::string& line) { write_line(line); };
  auto flows = std::make_shared<kuvo_tun::testing::RelayFlows>(upstream, event);
  auto run = (*runtime)->spawn(kuvo_tun::testing::run_packet_path(params, *device, std::move(flows)));
  write_line("ready");
  // SIGTERM stops the packet path as a stop of the engine does: the stack resets the
  // connections it holds.
  auto wait_end = [&run]() -> asio::awaitable<void> {
    asio::signal_set terminate(co_await asio::this_coro::executor, SIGTERM);
    auto ended = run.join();
    auto terminated = terminate.async_wait(asio::use_awaitable);
    auto won = co_await rt::select(std::move(ended), std::move(terminated));
    if (won.index() == 1) {
      run.abort();
      (void)co_await run.join();
    }
  };
  (*runtime)->block_on(wait_end());
  return 0;
}
