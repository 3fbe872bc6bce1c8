// The engine's side of a channel taking node records: raw bytes, and records that a
// node sealed with any header and plaintext (so that the fuzzer gets past the tag).
// Nothing crashes, and the session's bookkeeping stays consistent until an error ends
// the channel.
#include <openssl/curve25519.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kuvo-transport/cdn/record.h"
#include "kuvo-transport/cdn/session.h"

namespace {

using namespace kuvo_transport::cdn;

// Plays a node against a real session: the harness derives the keys of both epochs from the node's
// side, so that records it seals can get past the session's authentication. The first input byte
// picks the cipher; after that, each step spends a byte on choosing between a raw record, a sealed
// record and a send by the engine. Records go through receive_record, and the session's counters
// are checked after each one it accepts.
X25519Key public_of(const X25519Key& private_key) {
  X25519Key out{};
  X25519_public_from_private(out.data(), private_key.data());
  return out;
}

// Reads the fuzzer's input a field at a time; zeros once it runs out.
struct Input {
  std::span<const std::uint8_t> rest;
  // Big-endian. The shift comes before the empty check, so missing bytes become low zeros: two
  // bytes read from 01 02 give 258, from a lone 01 they give 256.
  std::uint64_t take(std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value <<= 8;
      if (rest.empty()) continue;
      value |= rest[0];
      rest = rest.subspan(1);
    }
    return value;
  }
  std::vector<std::uint8_t> bytes(std::size_t count) {
    count = std::min(count, rest.size());
    std::vector<std::uint8_t> out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count));
    rest = rest.subspan(count);
    return out;
  }
};

struct Node {
  X25519Key static_private{1, 2, 3};
  X25519Key ephemeral_private{4, 5, 6};
  EpochKeys epoch0;
  std::optional<EpochKeys> epoch1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node node;
  static const X25519Key kEngine{7, 8, 9};
  static const X25519Key kEnginePublic = public_of(kEngine);
  Input in{{data, size}};
  const CdnCipher cipher = in.take(1) & 1 ? CdnCipher::ChaCha20Poly1305 : CdnCipher::Aes256Gcm;
  CdnSessionSeed seed;
  seed.cipher = cipher;
  seed.ephemeral = {kEnginePublic, kEngine};
  auto made =
      make_cdn_session(public_of(node.static_private), kuvo_transport::ShapingSettings{}, seed, Instant{});
  if (!made) std::abort();
  CdnSession session = std::move(*made);
  const X25519Key shared0 = *x25519_shared(node.static_private, kEnginePublic);
  // The node object outlives a run, but its keys depend on the seed and the cipher, so both epochs
  // are derived again each time.
  node.epoch0 = std::move(*derive_cdn_keys(shared0, seed.session_id, cipher, ""));
  // Epoch 1 is keyed from both secrets in this order: shared0 in bytes 0 to 31, shared1 in bytes
  // 32 to 63.
  std::array<std::uint8_t, 64> ikm{};
  std::copy(shared0.begin(), shared0.end(), ikm.begin());
  const X25519Key shared1 = *x25519_shared(node.ephemeral_private, kEnginePublic);
  std::copy(shared1.begin(), shared1.end(), ikm.begin() + 32);
  node.epoch1 = std::move(*derive_cdn_keys(ikm, seed.session_id, cipher, "2"));
  const X25519Key node_ephemeral_public = public_of(node.ephemeral_private);

  while (!in.rest.empty()) {
    std::vector<std::uint8_t> record;
    switch (in.take(1) % 3) {
      case 0: record = in.bytes(in.take(2)); break;
      case 1: {
        const auto flags = static_cast<std::uint8_t>(in.take(1));
        // A first byte of 0 to 7 leads to a full 64-bit sequence; the other 248 values lead to a
        // small one, 0 to 255.
        const std::uint64_t sequence = in.take(1) < 8 ? in.take(8) : in.take(1);
        const auto plaintext = in.bytes(in.take(2) % 512);
        // The upper four bits of the flags pick the keys: 0x1F uses epoch 1, while 0x0F and 0x2F
        // both use epoch 0.
        const bool epoch1 = (flags >> 4) == 1;
        std::optional<X25519Key> key;
        if (flags & kFlagKey) key = in.take(1) == 0 ? X25519Key{} : node_ephemeral_public;
        const EpochKeys& keys = epoch1 ? *node.epoch1 : node.epoch0;
        auto sealed =
            seal_cdn_record(keys.down, kNodeDirection, flags, sequence, key, plaintext, seed.session_id);
        if (!sealed) std::abort();
        record = std::move(*sealed);
        break;
      }
      default: {
        session.pending.append(in.bytes(in.take(1)));
        if (!seal_record(session, in.take(1), Instant{})) return 0;
        // No record was received here, so the checks wait for the next accepted one.
        continue;
      }
    }
    if (!receive_record(session, std::move(record))) return 0;
    std::uint64_t in_flight = 0;
    for (const auto& r : session.unacked) in_flight += r->size();
    if (in_flight != session.in_flight || session.reorder.size() > kReorderLimit) std::abort();
    // Unacked records are numbered without gaps: a front of 5 with 3 entries requires next_send to
    // be 8.
    if (session.unacked_front + session.unacked.size() != session.next_send) std::abort();
    // With expected at 5, a first waiting key of 5 or less aborts; 6 may wait.
    if (!session.reorder.empty() && session.reorder.begin()->first <= session.expected) std::abort();
  }
  return 0;
}
