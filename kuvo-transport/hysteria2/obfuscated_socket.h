#pragma once
// The hysteria2 outbound's UDP socket when obfuscation is on: every datagram leaves
// salted and XORed and arrives decoded, one datagram per send and per receive, so the
// QUIC connection never knows. Datagrams too short to carry a salt and a packet are
// dropped with a trace line.
#include <memory>
#include <mutex>
#include <vector>

#include "kuvo-quic/driver/udp_socket.h"

namespace kuvo_transport::hysteria2 {

class ObfuscatedSocket final : public kuvo_quic::UdpSocketInterface {
 public:
  ObfuscatedSocket(std::shared_ptr<kuvo_quic::UdpSocketInterface> inner, std::vector<std::uint8_t> password);

  std::string debug_text() const override { return "ObfuscatedSocket"; }
  std::unique_ptr<kuvo_quic::UdpPoller> create_poller() override { return inner_->create_poller(); }
  std::expected<void, asio::error_code> try_send(const kuvo_quic::UdpTransmit& transmit) override;
  kuvo_quic::UdpReceivePoll poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<kuvo_quic::UdpReceiveMeta> meta) override;
  std::expected<asio::ip::udp::endpoint, asio::error_code> local_address() const override {
    return inner_->local_address();
  }
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  std::shared_ptr<kuvo_quic::UdpSocketInterface> inner_;
  const std::vector<std::uint8_t> password_;
  std::mutex send_mutex_;  // held from filling the buffer until the inner send returns
  std::vector<std::uint8_t> send_buffer_;
};

}  // namespace kuvo_transport::hysteria2
