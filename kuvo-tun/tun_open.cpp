/*
 * Attaches a descriptor to a TUN interface, trying the offload setup first when asked and falling
 * back to a plain one. Only the plain attempt's error reaches the caller; a failed offload attempt
 * just leads on to it.
 */
#include "kuvo-tun/tun_open.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kuvo-tun/tcpip/vnet_header.h"

namespace kuvo_tun {

using kuvo_common::IoError;

namespace {

std::expected<int, TunOpenError> open_plain(const std::string& name, short extra_flags) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(TunOpenError{TunOpenError::Step::OpenDevice, IoError::from_errno(errno)});
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | extra_flags);
  // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(TunOpenError{TunOpenError::Step::CreateInterface, IoError::from_errno(err)});
  }
  return fd;
}

}  // namespace

std::expected<OpenedTun, TunOpenError> open_tun(const std::string& name, bool want_offload) {
  if (want_offload) {
    if (auto fd = open_plain(name, IFF_VNET_HDR)) {
      int header_len = static_cast<int>(tcpip::kVnetHeaderLen);
      const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      // Both calls must succeed, since the flag returned tells the caller whether packets carry
      // the header.
      if (::ioctl(*fd, TUNSETVNETHDRSZ, &header_len) == 0 && ::ioctl(*fd, TUNSETOFFLOAD, offloads) == 0) {
        return OpenedTun{*fd, true};
      }
      ::close(*fd);
    }
  }
  auto fd = open_plain(name, 0);
  if (!fd) return std::unexpected(fd.error());
  return OpenedTun{*fd, false};
}

}  // namespace kuvo_tun
