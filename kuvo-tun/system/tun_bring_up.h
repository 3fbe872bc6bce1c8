#pragma once
// Bringing the tunnel's TUN interface up: the device opened (with offload when the
// kernel agrees), its address, MTU, link state and queue length set with `ip`, and the
// descriptor registered with the runtime. Runs `ip` and waits for it: the bring-up
// calls it on the main thread.
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/device.h"

namespace kuvo_tun {

// The interface's name when the document names none.
inline constexpr std::string_view kDefaultInterfaceName = "kuvotun";

struct TunLink {
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 0;
  std::uint32_t mtu = 0;
};

// Creates the interface `name` and brings it up. A failure is the text of the start
// failure line; the interface goes with the descriptor it closes.
std::expected<std::shared_ptr<TunDevice>, std::string> bring_up_tun(const asio::any_io_executor& executor,
                                                                    const std::string& name,
                                                                    const TunLink& link);

}  // namespace kuvo_tun
