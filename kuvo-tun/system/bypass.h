#pragma once
// Keeping the engine's own sockets out of the tunnel: the physical uplink interface
// (the one the IPv4 default route leaves through) and the hook that binds a socket to
// it. find_uplink runs `ip` and waits: the bring-up and the control loop call it on the
// main thread; a runtime worker must go through spawn_blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_tun {

struct Uplink {
  std::string name;
  std::uint32_t index = 0;

  friend bool operator==(const Uplink&, const Uplink&) = default;
};

// The interface index file's text: decimal, surrounding white space and one leading
// plus sign allowed.
std::optional<std::uint32_t> parse_ifindex(std::string_view text);

// Reads /sys/class/net/<name>/ifindex under `sys_class_net`.
std::optional<Uplink> uplink_for_device(const std::string& device,
                                        std::string_view sys_class_net = "/sys/class/net");

// The device of the default route that `ip` reports, with its index; nothing when
// there is no such route or the index cannot be read.
std::optional<Uplink> find_uplink();

// Binds the socket to the interface (SO_BINDTODEVICE); true when the kernel took it.
bool bind_to_uplink(int fd, std::string_view interface_name);

// The socket protector hook: holds the uplink, binds each socket given to it.
class UplinkBinder {
 public:
  explicit UplinkBinder(Uplink uplink) : uplink_(std::move(uplink)) {}
  bool operator()(int fd) const { return bind_to_uplink(fd, uplink_.name); }
  const Uplink& uplink() const { return uplink_; }

 private:
  Uplink uplink_;
};

}  // namespace kuvo_tun
