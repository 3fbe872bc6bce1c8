/*
 * Sends each segment with its own sendto and takes up to 32 datagrams with one recvmmsg, going
 * past asio through the native handle. A full or empty socket is not treated as a failure: a send
 * then gives would_block and a receive gives an empty optional, and the caller can wait on a
 * poller from create_poller() before it tries again. Other failures are read from errno and
 * returned as asio error codes. The poller keeps a reference to this object's asio socket, so it
 * must not outlive the object.
 */
#include "kuvo-quic/driver/plain_udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kuvo_quic {

namespace {

// Datagrams taken per recvmmsg call at most.
constexpr std::size_t kReceiveBatch = 32;

// Call this directly after the failed system call, before another call can overwrite errno.
asio::error_code last_error() { return {errno, asio::system_category()}; }

class PlainPoller final : public UdpPoller {
 public:
  explicit PlainPoller(asio::ip::udp::socket& socket) : socket_(socket) {}
  asio::awaitable<asio::error_code> writable() override { return wait(asio::socket_base::wait_write); }
  asio::awaitable<asio::error_code> readable() override { return wait(asio::socket_base::wait_read); }
  // Cancels the asynchronous waits of the whole socket, so waits begun through another poller of
  // it end too.
  void cancel() override {
    asio::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  // Waits for readiness only and moves no data. With redirect_error a failed or cancelled wait
  // comes back as a value instead of an exception.
  asio::awaitable<asio::error_code> wait(asio::socket_base::wait_type type) {
    asio::error_code error;
    co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }
  asio::ip::udp::socket& socket_;
};

// Sets the don't-fragment bit without path-MTU discovery: QUIC packets are sized to fit
// the smallest path, so the kernel has nothing to learn and nothing to fragment.
bool set_dont_fragment(int fd, bool v6) {
  // PROBE sets the bit but ignores the path MTU the kernel has cached; DO would refuse datagrams
  // above that value.
  const int probe = v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
  return v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe) == 0
            : setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe) == 0;
}

asio::ip::udp::endpoint endpoint_of(const sockaddr_storage& address, socklen_t length) {
  asio::ip::udp::endpoint out;
  std::memcpy(out.data(), &address, std::min<std::size_t>(length, sizeof address));
  out.resize(length);
  return out;
}

}  // namespace

PlainUdpSocket::PlainUdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  if (!socket_.is_open()) return;
  asio::error_code error;
  socket_.non_blocking(true, error);
  // The bound address tells which family's option applies. If it cannot be read, may_fragment_
  // keeps its cautious default of true.
  const auto local = socket_.local_endpoint(error);
  if (!error) may_fragment_ = !set_dont_fragment(socket_.native_handle(), local.address().is_v6());
}

std::unique_ptr<UdpPoller> PlainUdpSocket::create_poller() { return std::make_unique<PlainPoller>(socket_); }

std::expected<void, asio::error_code> PlainUdpSocket::try_send(const UdpTransmit& transmit) {
  // With a segment size of 1200, 3000 bytes leave as 1200, 1200 and 600; without one, the contents
  // are a single datagram.
  const std::size_t segment = transmit.segment_size.value_or(transmit.contents.size());
  std::span<const std::uint8_t> rest = transmit.contents;
  // One segment per send: a transmit with several is sent datagram by datagram.
  do {
    // The loop body runs before the emptiness check, so empty contents still send one empty
    // datagram.
    const auto piece = rest.first(std::min(segment, rest.size()));
    ssize_t sent;
    do {
      sent = ::sendto(socket_.native_handle(), piece.data(), piece.size(), MSG_DONTWAIT,
                      transmit.destination.data(), static_cast<socklen_t>(transmit.destination.size()));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(asio::error::would_block);
      return std::unexpected(last_error());
    }
    rest = rest.subspan(piece.size());
  } while (!rest.empty());
  return {};
}

UdpReceivePoll PlainUdpSocket::poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                                            std::span<UdpReceiveMeta> meta) {
  const std::size_t count = std::min({buffers.size(), meta.size(), kReceiveBatch});
  // Zero datagrams received is a different answer from the empty optional below, which means the
  // socket has nothing yet.
  if (count == 0) return std::optional<std::size_t>(0);
  std::array<mmsghdr, kReceiveBatch> headers{};
  std::array<iovec, kReceiveBatch> pieces{};
  std::array<sockaddr_storage, kReceiveBatch> sources{};
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = {buffers[i].data(), buffers[i].size()};
    headers[i].msg_hdr.msg_iov = &pieces[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &sources[i];
    // The kernel overwrites this capacity with the real address size, which endpoint_of() reads
    // after the call.
    headers[i].msg_hdr.msg_namelen = sizeof sources[i];
  }
  int received;
  do {
    received = ::recvmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                          nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(last_error());
  }
  for (int i = 0; i < received; ++i) {
    const std::size_t length = headers[i].msg_len;
    // One buffer holds one datagram, so stride equals length. No control data is requested, hence
    // no ECN mark or destination address.
    meta[i] = {.source = endpoint_of(sources[i], headers[i].msg_hdr.msg_namelen),
               .length = length,
               .stride = length,
               .ecn = std::nullopt,
               .destination = std::nullopt};
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(received));
}

std::expected<asio::ip::udp::endpoint, asio::error_code> PlainUdpSocket::local_address() const {
  asio::error_code error;
  auto local = socket_.local_endpoint(error);
  if (error) return std::unexpected(error);
  return local;
}

}  // namespace kuvo_quic
