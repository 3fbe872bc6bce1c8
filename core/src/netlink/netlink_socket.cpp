/*
 * Builds route-netlink requests, sends them over an owned descriptor and parses the datagrams that
 * come back. A caller gets a socket from open or adopt, then follows each send with the matching
 * receive: recv_ack for a single answer, recv_dump for a list. Both read through one helper that
 * clears the buffer and retries interrupted calls. The object owns its descriptor, with -1 marking
 * one that was moved from, and its counter numbers the requests.
 */
#include "core/src/netlink/netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kuvocore {
namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kRequestHeadersSize = kHeaderSize + 12;
constexpr std::size_t kAckBufferSize = 8192;
constexpr std::size_t kDumpBufferSize = 32768;
constexpr timeval kReceiveLimit{.tv_sec = 3, .tv_usec = 0};

template <typename T>
T read_at(const std::uint8_t* data, std::size_t offset) {
  T value{};
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

template <typename T>
void write_at(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Reads one datagram and starts again after a signal; other failures, the EAGAIN of an expired
// receive limit included, go back to the caller.
std::expected<std::size_t, IoError> receive(int fd, std::vector<std::uint8_t>& buffer) {
  // Zeroed each time: a short reply must never read a previous one's bytes.
  std::ranges::fill(buffer, 0);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace

std::vector<std::uint8_t> netlink_request(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                                          std::uint8_t family, std::span<const std::uint8_t> attributes) {
  // The zero fill matters: the port id at bytes 12 to 15 and the family header after its first
  // byte are not written again below.
  std::vector<std::uint8_t> bytes(kRequestHeadersSize + attributes.size(), 0);
  // The length field counts the headers too: 8 bytes of attributes give 36.
  write_at(bytes, 0, static_cast<std::uint32_t>(kRequestHeadersSize + attributes.size()));
  write_at(bytes, 4, type);
  write_at(bytes, 6, static_cast<std::uint16_t>(flags | NLM_F_REQUEST));
  write_at(bytes, 8, sequence);
  bytes[16] = family;
  std::ranges::copy(attributes, bytes.begin() + kRequestHeadersSize);
  return bytes;
}

std::expected<NetlinkSocket, IoError> NetlinkSocket::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // A port id left at zero asks the kernel to pick a free one.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(error));
  }
  return adopt(fd);
}

NetlinkSocket NetlinkSocket::adopt(int fd) {
  // Without the limit a silent kernel would hold the caller for ever; a failure to set
  // it is not worth refusing the socket for.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveLimit, sizeof kReceiveLimit);
  return NetlinkSocket(fd);
}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left behind stops the other object's destructor from closing the descriptor now held
    // here.
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint32_t, IoError> NetlinkSocket::send(std::uint16_t type, std::uint16_t flags,
                                                          std::uint8_t family,
                                                          std::span<const std::uint8_t> attributes) {
  // The number is used up even when the send below fails, so a retry by the caller goes out under
  // a new one.
  const std::uint32_t sequence = sequence_++;
  const auto bytes = netlink_request(type, flags, sequence, family, attributes);
  for (;;) {
    if (::send(fd_, bytes.data(), bytes.size(), 0) >= 0) return sequence;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> NetlinkSocket::recv_ack() {
  std::vector<std::uint8_t> buffer(kAckBufferSize);
  const auto got = receive(fd_, buffer);
  if (!got) return std::unexpected(got.error());
  // 16 bytes of header and the 4-byte code after it: this check is what keeps the read at offset
  // 16 inside the reply.
  if (*got < 20)
    return std::unexpected(
        IoError::with_text(kuvo_common::IoErrorKind::InvalidData, std::string(kTruncatedReply)));
  if (read_at<std::uint16_t>(buffer.data(), 4) == NLMSG_ERROR) {
    const auto code = read_at<std::int32_t>(buffer.data(), 16);
    // The kernel sends errno negated, so -1 becomes 1, EPERM; zero is a plain acknowledgement.
    if (code != 0) return std::unexpected(IoError::from_errno(-code));
  }
  return {};
}

std::expected<std::vector<std::vector<std::uint8_t>>, IoError> NetlinkSocket::recv_dump() {
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::uint8_t> buffer(kDumpBufferSize);
  // One pass per datagram. A dump may span several, and a failed receive drops the bodies gathered
  // so far.
  for (;;) {
    const auto got = receive(fd_, buffer);
    if (!got) return std::unexpected(got.error());
    const std::size_t size = *got;
    std::size_t at = 0;
    // `at` never passes `size`, so the unsigned difference cannot wrap. Fewer than 16 bytes left
    // over are ignored and the next datagram is read.
    while (size - at >= kHeaderSize) {
      const auto length = read_at<std::uint32_t>(buffer.data(), at);
      // A header that does not fit ends the dump with what it gathered.
      if (length < kHeaderSize || length > size - at) return bodies;
      const auto type = read_at<std::uint16_t>(buffer.data(), at + 4);
      if (type == NLMSG_DONE) return bodies;
      if (type == NLMSG_ERROR) {
        if (size - at >= 20) {
          const auto code = read_at<std::int32_t>(buffer.data(), at + 16);
          if (code != 0) return std::unexpected(IoError::from_errno(-code));
        }
        return bodies;
      }
      bodies.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at + kHeaderSize),
                          buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
      // Messages start on 4-byte boundaries: length 21 moves on 24. The cap covers a last message
      // that arrives without its padding.
      at += std::min<std::size_t>((length + 3u) & ~std::size_t{3}, size - at);
    }
  }
}

}  // namespace kuvocore
