#include "kuvo-tun/system/tun_bring_up.h"

#include <unistd.h>

#include <fmt/format.h>

#include "kuvo-tun/system/route.h"
#include "kuvo-tun/tun_open.h"

namespace kuvo_tun {

namespace {

// Large TCP segments in and out through the device (checksum and segmentation done by
// the kernel); a kernel that refuses gets the plain device.
constexpr bool kTunOffload = true;
// Packets the kernel holds for the engine while it is busy. The kernel's 500 overflow
// under a few hundred busy connections; the drops, and the whole-window resends they
// cause, make the applications' TCP senders throttle single connections to a trickle
// for tens of seconds. The senders' windows bound what the queue really holds.
constexpr unsigned kTunQueueLength = 10000;

}  // namespace

std::expected<std::shared_ptr<TunDevice>, std::string> bring_up_tun(const asio::any_io_executor& executor,
                                                                    const std::string& name,
                                                                    const TunLink& link) {
  auto opened = open_tun(name, kTunOffload);
  if (!opened) {
    if (opened.error().step == TunOpenError::Step::OpenDevice)
      return std::unexpected(fmt::format("/dev/net/tun не открылся: {}. Нужны права root или CAP_NET_ADMIN",
                                         opened.error().text()));
    return std::unexpected(fmt::format("интерфейс {} не создан: {}", name, opened.error().text()));
  }
  const int fd = opened->fd;
  // From here a failure closes the descriptor, and the interface goes with it.
  auto fail = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  // An address already present is no reason to stop.
  (void)run_command(
      {"addr", "add", fmt::format("{}/{}", link.address.to_string(), link.prefix), "dev", name});
  if (auto mtu = run_command({"link", "set", name, "mtu", std::to_string(link.mtu)}); !mtu)
    return fail(std::move(mtu.error().message));
  if (auto up = run_command({"link", "set", name, "up"}); !up) return fail(std::move(up.error().message));
  // The default queue only costs throughput under load; no reason to stop.
  (void)run_command({"link", "set", name, "txqueuelen", std::to_string(kTunQueueLength)});
  auto device = open_tun_device(executor, fd, opened->offload);
  if (!device) return fail(fmt::format("устройство: {}", device.error().text()));
  return std::move(*device);
}

}  // namespace kuvo_tun
