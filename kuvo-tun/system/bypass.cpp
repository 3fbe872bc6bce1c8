/*
 * Finds the interface that the default route leaves through and ties sockets to it. The route's
 * device name becomes an Uplink once its index has been read from a small text file. Each step
 * that fails on the way ends in the same empty result.
 */
#include "kuvo-tun/system/bypass.h"

#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "kuvo-common/unicode.h"
#include "kuvo-tun/system/route.h"

namespace kuvo_tun {

std::optional<std::uint32_t> parse_ifindex(std::string_view text) {
  text = kuvo_common::trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The end check turns down trailing text such as "3x", and the error code an index above
  // 4294967295.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Uplink> uplink_for_device(const std::string& device, std::string_view sys_class_net) {
  // A device name from `ip` never holds a slash; one that does must not walk the tree.
  if (device.empty() || device.find('/') != std::string::npos || device == "." || device == "..") {
    return std::nullopt;
  }
  std::ifstream in(std::string(sys_class_net) + "/" + device + "/ifindex");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const auto index = parse_ifindex(text.str());
  if (!index) return std::nullopt;
  return Uplink{device, *index};
}

std::optional<Uplink> find_uplink() {
  const auto route = default_route_via_ip();
  if (!route) return std::nullopt;
  return uplink_for_device(route->interface);
}

bool bind_to_uplink(int fd, std::string_view interface_name) {
  // The length goes along because a string_view need not end in a zero byte.
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface_name.data(),
                      static_cast<socklen_t>(interface_name.size())) == 0;
}

}  // namespace kuvo_tun
