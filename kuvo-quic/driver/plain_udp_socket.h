#pragma once
// The plain UDP socket of the QUIC endpoint: non-blocking sends, receives in batches
// (recvmmsg), one datagram per segment, the don't-fragment bit set where the kernel
// allows it. It takes a socket its caller opened with kuvo_common::open_socket
// (close-on-exec from the start, and through the socket protector first where needed).
#include <asio/ip/udp.hpp>

#include "kuvo-quic/driver/udp_socket.h"

namespace kuvo_quic {

class PlainUdpSocket final : public UdpSocketInterface {
 public:
  explicit PlainUdpSocket(asio::ip::udp::socket socket);

  std::string debug_text() const override { return "PlainUdpSocket"; }
  std::unique_ptr<UdpPoller> create_poller() override;
  std::expected<void, asio::error_code> try_send(const UdpTransmit& transmit) override;
  UdpReceivePoll poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                              std::span<UdpReceiveMeta> meta) override;
  std::expected<asio::ip::udp::endpoint, asio::error_code> local_address() const override;
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return may_fragment_; }

  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::ip::udp::socket socket_;
  bool may_fragment_ = true;
};

}  // namespace kuvo_quic
