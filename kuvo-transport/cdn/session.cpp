/*
 * Sets up a channel's session and seals its outgoing records. The seed supplies the random parts,
 * make_cdn_session joins them with the node's key, and seal_record then moves bytes from pending
 * into unacked while updating the counters the shaper reads. Jitter draws from the session's own
 * generator, so that must be seeded before the first cover deadline is set.
 */
#include "kuvo-transport/cdn/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>

#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/xorshift.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

// Fills the whole span, high byte first, so the span's size sets the width: 0x1234 into two bytes
// gives 0x12, 0x34.
void write_be(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (out.size() - 1 - i)));
  }
}

}  // namespace

CdnSessionSeed draw_session_seed() {
  CdnSessionSeed seed;
  // The session id travels in every request path: drawn from the system so that it
  // tells nothing about other channels.
  RAND_bytes(seed.session_id.data(), seed.session_id.size());
  seed.ephemeral = x25519_keypair();
  seed.cipher = preferred_cipher();
  seed.random = random_odd_seed();
  return seed;
}

EngineResult<CdnSession> make_cdn_session(const X25519Key& node_key, const ShapingSettings& shaping,
                                          const CdnSessionSeed& seed, Instant now) {
  auto shared0 = x25519_shared(seed.ephemeral.private_key, node_key);
  if (!shared0) return std::unexpected(shared0.error());
  auto keys = derive_cdn_keys(*shared0, seed.session_id, seed.cipher, "");
  if (!keys) return std::unexpected(keys.error());

  CdnSession session;
  session.coalesce_delay = shaping.coalesce_delay;
  session.cover_interval = shaping.cover_interval;
  session.quantum = shaping.quantum;
  session.padded_limit = shaping.padded_limit;
  session.epoch0_keys = std::move(*keys);
  session.session_id = seed.session_id;
  session.own_private_key = seed.ephemeral.private_key;
  session.shared_secret0 = *shared0;
  session.cipher = seed.cipher;
  session.key_to_announce = seed.ephemeral.public_key;
  session.announce_key = true;
  session.last_seal = now;
  session.window_start = now;
  // An xorshift state of zero would stay zero, so the low bit is forced on.
  session.random = seed.random | 1;
  session.cover_deadline = now + jitter(session, session.cover_interval);
  return session;
}

Duration jitter(CdnSession& session, Duration mean) {
  const auto m =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(mean).count());
  const std::uint64_t w = std::max<std::uint64_t>(1, m / 2);
  const std::uint64_t r = xorshift_next(session.random);
  // For a mean of 100 ms, w is 50 and the base 75, which gives 75 to 124 ms.
  std::uint64_t t = (m > w / 2 ? m - w / 2 : 0) + r % w;
  // Reached when the mean is under 1 ms, since m is then 0 and r % 1 adds nothing.
  if (t == 0) t = 1;
  return std::chrono::milliseconds(t);
}

EngineResult<SharedRecord> seal_record(CdnSession& session, std::uint64_t padding, Instant now) {
  // Zero is allowed: the record then carries just the acknowledgement and filler.
  const std::size_t data_length = std::min<std::uint64_t>(session.pending.size(), session.record_data_limit);
  std::optional<X25519Key> key;
  std::uint8_t flags = 0;
  if (session.announce_key) {
    flags |= kFlagKey;
    key = session.key_to_announce;
    session.announce_key = false;
  }
  if (session.cipher == CdnCipher::ChaCha20Poly1305) flags |= kFlagChaCha20;
  // The record that announces the key stays in epoch 0 even when the epoch 1 keys are already
  // there.
  const bool epoch1 = session.epoch1_keys && !key;
  if (epoch1) flags |= kFlagEpoch1;

  auto draft =
      RecordDraft::start(flags, session.next_send, key, kPlaintextHeaderLength + data_length + padding);
  if (!draft) return std::unexpected(draft.error());
  const std::span<std::uint8_t> text = draft->plaintext();
  // The data length comes first because it marks where data ends and filler begins; two bytes hold
  // the default limit of 18432.
  write_be(text.first(2), data_length);
  write_be(text.subspan(2, 8), session.expected);
  const auto data = session.pending.view().first(data_length);
  std::copy(data.begin(), data.end(), text.begin() + kPlaintextHeaderLength);
  fill_padding(text.subspan(kPlaintextHeaderLength + data_length));

  const EpochKeys& keys = epoch1 ? *session.epoch1_keys : session.epoch0_keys;
  auto sealed = std::move(*draft).seal(keys.for_direction(session.own_direction), session.own_direction,
                                       session.session_id);
  if (!sealed) return std::unexpected(sealed.error());
  const std::uint64_t size = sealed->size();
  // Counts the sealed size, filler included. Nothing has left pending yet, so its bytes are still
  // queued if this fails.
  if (session.in_flight + size > session.in_flight_limit) {
    return std::unexpected(EngineError::protocol(std::string(kTextNotAcknowledged)));
  }

  auto record = std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed));
  session.unacked.push_back(record);
  ++session.next_send;
  session.in_flight += size;

  session.pending.consume(data_length);
  session.left = session.pending.size();
  // Bytes left behind start a new coalescing wait from now.
  session.waiting_since = session.pending.empty() ? std::nullopt : std::optional<Instant>(now);
  // Keeps the position inside the current quantum: with a quantum of 1000, 900 plus a record of
  // 300 leaves 200. The max avoids a division by zero when the quantum is 0.
  session.window_bytes = (session.window_bytes + size) % std::max<std::uint64_t>(session.quantum, 1);
  session.last_seal = now;
  session.ack_sent = session.expected;
  session.cover_deadline = now + jitter(session, session.cover_interval);
  return record;
}

}  // namespace kuvo_transport::cdn
