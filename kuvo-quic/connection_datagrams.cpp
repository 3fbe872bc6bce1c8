// Datagrams (RFC 9221) on the connection: sized to one packet under the peer's limit,
// queued both ways with the oldest dropped when full, sent as ack-eliciting packets in
// flight under the window and the pacer (connection_send.cpp writes them), and never
// sent again once lost: nothing of them is kept in the sent packet's record.
#include "kuvo-common/varint.h"
#include "kuvo-quic/connection.h"
#include "kuvo-quic/frame_codec.h"

namespace kuvo_quic {
namespace {

// The short header at its longest: the first byte, the destination id and a 4-byte
// packet number (the number's length varies from packet to packet).
constexpr std::size_t kLongestPacketNumber = 4;
constexpr std::size_t kDatagramFrameType = 1;

}  // namespace

std::size_t largest_datagram_payload(std::size_t frame_budget) {
  for (std::size_t length_field : {1u, 2u, 4u, 8u}) {
    if (frame_budget < kDatagramFrameType + length_field) return 0;
    const std::size_t payload = frame_budget - kDatagramFrameType - length_field;
    if (kuvo_common::varint_size(payload) <= length_field) return payload;
  }
  return 0;
}

std::size_t Connection::max_datagram_size() const {
  if (!handshake_complete_ || !peer_params_ || !peer_params_->max_datagram_frame_size) return 0;
  const std::size_t overhead = 1 + destination_.length + kLongestPacketNumber + kPacketTagLength;
  if (settings_.payload_size <= overhead) return 0;
  const std::size_t packet_room = settings_.payload_size - overhead;
  const std::size_t budget =
      static_cast<std::size_t>(std::min<std::uint64_t>(packet_room, *peer_params_->max_datagram_frame_size));
  return largest_datagram_payload(budget);
}

std::expected<void, DatagramError> Connection::send_datagram(std::span<const std::uint8_t> datagram) {
  if (phase_ != Phase::Open) return std::unexpected(DatagramError{DatagramErrorKind::ConnectionLost});
  const std::size_t largest = max_datagram_size();
  if (largest == 0) return std::unexpected(DatagramError{DatagramErrorKind::Unsupported});
  if (datagram.size() > largest) return std::unexpected(DatagramError{DatagramErrorKind::TooLarge});
  datagram_send_.push(datagram);
  return {};
}

std::optional<std::vector<std::uint8_t>> Connection::read_datagram() { return datagram_receive_.pop(); }

std::expected<void, TransportError> Connection::on_datagram_frame(const DatagramFrame& frame) {
  const std::size_t frame_size = kDatagramFrameType +
                                 (frame.has_length ? kuvo_common::varint_size(frame.data.size()) : 0) +
                                 frame.data.size();
  if (frame_size > kOwnMaxDatagramFrameSize) {
    return std::unexpected(TransportError{TransportErrorCode::ProtocolViolation, frame_type::kDatagram,
                                          "DATAGRAM frame over our limit"});
  }
  ++stats_.datagrams_received;
  datagram_receive_.push(frame.data);
  return {};
}

}  // namespace kuvo_quic
