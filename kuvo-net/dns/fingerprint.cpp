/*
 * Computes a 64-bit SipHash-1-3 over bytes that may arrive in several pieces. The hasher packs
 * them into little-endian 64-bit words, mixes each full word into a four-word state and adds the
 * leftover bytes and the length at the end. Both public functions build a fresh hasher, write to
 * it and finish it once, so nothing is kept between calls.
 */
#include "kuvo-net/dns/fingerprint.h"

#include <bit>

namespace kuvo_net::dns {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round: SipHash-1-3
    v0 ^= m;
  }
};

// An incremental SipHash-1-3, so that the length prefix and the message need no copy.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL} {}

  void write(std::span<const std::uint8_t> data) {
    for (const std::uint8_t b : data) {
      // The position comes from the running length, so a word may span two writes: the tenth byte
      // (length_ is 9) is shifted by 8.
      tail_ |= std::uint64_t{b} << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        s_.compress(tail_);
        tail_ = 0;
      }
    }
  }

  // At most 7 bytes are pending here, which leaves the top byte free for the length modulo 256.
  // Finishing alters the state, so it is done once per hasher.
  std::uint64_t finish() {
    s_.compress(tail_ | (length_ & 0xFF) << 56);
    s_.v2 ^= 0xFF;
    s_.round();
    s_.round();
    s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  SipState s_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}

std::uint64_t query_fingerprint(std::span<const std::uint8_t> query) {
  std::uint8_t length[8];
  const std::uint64_t n = query.size();
  // Shifts make the prefix independent of the host's byte order: 0x0123 gives 23 01 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  SipHasher13 h(0, 0);
  h.write(length);
  h.write(query);
  return h.finish();
}

}  // namespace kuvo_net::dns
