#pragma once
// A synchronous route-netlink socket: each request carries a 16-byte netlink header, a
// 12-byte family header that is zero but for its family byte, and the caller's
// attribute bytes. Replies are not matched by sequence number: every user owns its
// socket and waits for one answer at a time.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kuvo-common/io_error.h"

namespace kuvocore {

using kuvo_common::IoError;

inline constexpr std::string_view kTruncatedReply = "обрезанный ответ netlink";

class NetlinkSocket {
 public:
  // A route-netlink socket bound to the kernel's choice of port, with a 3 s receive limit.
  static std::expected<NetlinkSocket, IoError> open();
  // Takes over a socket already made (tests hand in one end of a datagram pair); sets the
  // same receive limit.
  static NetlinkSocket adopt(int fd);

  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  // Sends one request (NLM_F_REQUEST added to the flags); gives the sequence number used.
  std::expected<std::uint32_t, IoError> send(std::uint16_t type, std::uint16_t flags, std::uint8_t family,
                                             std::span<const std::uint8_t> attributes);
  // One reply: an error message with a non-zero code is that system error; anything
  // else of at least 20 bytes is success.
  std::expected<void, IoError> recv_ack();
  // The bodies of a dump's messages, in arrival order, until DONE or an error message.
  std::expected<std::vector<std::vector<std::uint8_t>>, IoError> recv_dump();

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t sequence_ = 1;
};

// The request bytes `send` writes: 28 bytes of headers, then the attributes.
std::vector<std::uint8_t> netlink_request(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                                          std::uint8_t family, std::span<const std::uint8_t> attributes);

}  // namespace kuvocore
