/*
 * Keeps the secrets one key phase ahead of the packet keys given out.
 */
#include "kuvo-quic/key_update.h"

namespace kuvo_quic {

std::expected<void, QuicTlsError> KeyPhaseSecrets::start(const SecretPair& application) {
  auto next = next_secret_pair(application);
  if (!next) return std::unexpected(next.error());
  next_ = *next;
  return {};
}

std::optional<std::expected<PacketKeyPair, QuicTlsError>> KeyPhaseSecrets::next_keys() {
  if (!next_) return std::nullopt;
  auto keys = packet_keys(*next_);
  if (!keys) return std::unexpected(keys.error());
  // The current secrets make the keys before they are replaced; if advancing fails, `next_` stays
  // put and the keys just made are dropped.
  auto advanced = next_secret_pair(*next_);
  if (!advanced) return std::unexpected(advanced.error());
  next_ = *advanced;
  return keys;
}

}  // namespace kuvo_quic
