/*
 * Seals outgoing packets and opens incoming ones around an inner UDP socket that does the real
 * I/O. A send builds salt and packet in one shared buffer under a mutex. A receive decodes a batch
 * inside the caller's own buffers and closes the gaps left by dropped datagrams, so it takes no
 * lock.
 */
#include "kuvo-transport/hysteria2/obfuscated_socket.h"

#include <openssl/rand.h>

#include "kuvo-common/log.h"
#include "kuvo-transport/hysteria2/salamander.h"

namespace kuvo_transport::hysteria2 {
namespace {

constexpr kuvo_common::Logger kTransportLog{"kuvo_transport::hysteria2::transport"};
// Room for the largest packet we ever send plus the salt, allocated once.
constexpr std::size_t kSendBufferCapacity = 2048;

}  // namespace

ObfuscatedSocket::ObfuscatedSocket(std::shared_ptr<kuvo_quic::UdpSocketInterface> inner,
                                   std::vector<std::uint8_t> password)
    : inner_(std::move(inner)), password_(std::move(password)) {
  send_buffer_.reserve(kSendBufferCapacity);
}

std::expected<void, asio::error_code> ObfuscatedSocket::try_send(const kuvo_quic::UdpTransmit& transmit) {
  std::lock_guard lock(send_mutex_);
  // A 1200-byte packet makes 1208 bytes here, the exact size salamander_seal needs; sizes within
  // the reserved capacity cause no reallocation.
  send_buffer_.resize(transmit.contents.size() + kSalamanderSaltSize);
  SalamanderSalt salt;
  RAND_bytes(salt.data(), salt.size());
  salamander_seal(password_, salt, transmit.contents, send_buffer_);
  kuvo_quic::UdpTransmit obfuscated = transmit;
  obfuscated.contents = send_buffer_;
  return inner_->try_send(obfuscated);
}

kuvo_quic::UdpReceivePoll ObfuscatedSocket::poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                                                         std::span<kuvo_quic::UdpReceiveMeta> meta) {
  auto polled = inner_->poll_receive(buffers, meta);
  if (!polled || !*polled) return polled;
  std::size_t kept = 0;
  for (std::size_t j = 0; j < **polled; ++j) {
    const std::size_t length = meta[j].length;
    // kept never passes j, so this writes only into slots already read: when datagram 0 is
    // dropped, a 60-byte datagram 1 lands in slot 0 as 52 bytes.
    auto opened = salamander_open(password_, buffers[j].first(length), buffers[kept]);
    if (!opened) {
      kTransportLog.trace("hysteria2: датаграмма {} Б не разобралась", length);
      continue;
    }
    if (kept != j) meta[kept] = meta[j];
    meta[kept].length = *opened;
    meta[kept].stride = *opened;
    ++kept;
  }
  return kept;
}

}  // namespace kuvo_transport::hysteria2
