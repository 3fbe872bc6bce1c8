/*
 * Decides whether a client's Initial may make a connection or must first come back with a token
 * from a Retry. An Initial without a token draws a Retry, whose source id and token are
 * remembered; one with a token is admitted only if it brings both back. Some modes first send a
 * decoy Retry that a client should ignore, or send a second one, or change the Retry source id
 * later reported to the client. The gate sends through a callback and draws its ids and tokens
 * from another, so it needs no connection of its own.
 */
#include "tests/quic_peer/retry_gate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <map>

namespace quic_peer {
namespace {

constexpr std::size_t kRetrySourceLength = 16;
constexpr std::size_t kTokenLength = 24;
constexpr std::size_t kRetryBuffer = 256;

// RFC 9001 §5.8: the version 1 Retry integrity key and nonce.
constexpr std::array<std::uint8_t, 16> kRetryKey{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonce{0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::size_t kTagLength = 16;

// A version 1 Retry with an empty token, which ngtcp2 refuses to write: the header,
// then the tag over the original id and the header.
std::vector<std::uint8_t> empty_token_retry(const ngtcp2_cid& destination, const ngtcp2_cid& source,
                                            const ngtcp2_cid& original) {
  // The first byte marks a long header of type Retry, and the next four are version 1. Each id
  // follows behind its length byte.
  std::vector<std::uint8_t> packet{0xf0, 0x00, 0x00, 0x00, 0x01};
  packet.push_back(static_cast<std::uint8_t>(destination.datalen));
  packet.insert(packet.end(), destination.data, destination.data + destination.datalen);
  packet.push_back(static_cast<std::uint8_t>(source.datalen));
  packet.insert(packet.end(), source.data, source.data + source.datalen);
  // The client's original id, with its length, goes in front of the header for the tag's
  // computation only; it is never sent. This ties the Retry to the Initial it answers.
  std::vector<std::uint8_t> pseudo{static_cast<std::uint8_t>(original.datalen)};
  pseudo.insert(pseudo.end(), original.data, original.data + original.datalen);
  pseudo.insert(pseudo.end(), packet.begin(), packet.end());
  gnutls_datum_t key{const_cast<std::uint8_t*>(kRetryKey.data()), kRetryKey.size()};
  gnutls_aead_cipher_hd_t cipher = nullptr;
  if (gnutls_aead_cipher_init(&cipher, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) return {};
  std::array<std::uint8_t, kTagLength> tag{};
  std::size_t tag_length = tag.size();
  // Everything is associated data and the plaintext is empty, so the output is just the 16-byte
  // tag.
  const int rc = gnutls_aead_cipher_encrypt(cipher, kRetryNonce.data(), kRetryNonce.size(), pseudo.data(),
                                            pseudo.size(), kTagLength, nullptr, 0, tag.data(), &tag_length);
  gnutls_aead_cipher_deinit(cipher);
  // An empty result means failure, and send_retry then sends nothing.
  if (rc < 0 || tag_length != kTagLength) return {};
  packet.insert(packet.end(), tag.begin(), tag.end());
  return packet;
}

bool same(const ngtcp2_cid& a, const ngtcp2_cid& b) {
  // Only the first datalen bytes count; the rest of the fixed array may hold anything.
  return a.datalen == b.datalen && std::equal(a.data, a.data + a.datalen, b.data);
}

}  // namespace

// Off has no word of its own: it is what applies when no mode is given.
std::optional<RetryMode> parse_retry_mode(const std::string& text) {
  static const std::map<std::string, RetryMode> modes{
      {"once", RetryMode::Once},
      {"twice", RetryMode::Twice},
      {"bad-tag-first", RetryMode::BadTagFirst},
      {"empty-token-first", RetryMode::EmptyTokenFirst},
      {"no-retry-source", RetryMode::NoRetrySource},
      {"wrong-retry-source", RetryMode::WrongRetrySource},
  };
  const auto it = modes.find(text);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

ngtcp2_cid RetryGate::fresh_id() {
  std::array<std::uint8_t, kRetrySourceLength> bytes{};
  random_(bytes);
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, bytes.data(), bytes.size());
  return id;
}

// The client's source id becomes the destination, and its destination id goes into the tag. An
// empty token takes the path that builds the packet by hand. A repeat is sent but not counted, so
// retries_sent_ counts different Retries, and a failed write changes nothing.
void RetryGate::send_retry(const ngtcp2_pkt_hd& header, const ngtcp2_cid& source,
                           std::span<const std::uint8_t> token, bool spoil_tag, bool again) {
  if (token.empty()) {
    const auto packet = empty_token_retry(header.scid, source, header.dcid);
    if (packet.empty()) return;
    if (!again) ++retries_sent_;
    send_(packet, again);
    return;
  }
  std::array<std::uint8_t, kRetryBuffer> packet{};
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid,
                                           &source, &header.dcid, token.data(), token.size());
  if (n <= 0) return;
  // The tag ends the packet, so flipping one bit of the last byte spoils it and leaves the header
  // readable.
  if (spoil_tag) packet[static_cast<std::size_t>(n) - 1] ^= 0x01;
  if (!again) ++retries_sent_;
  send_(std::span(packet.data(), static_cast<std::size_t>(n)), again);
}

// Gives a value only when the connection may be made now. No value means that the Initial was
// answered with a Retry or is to be dropped, and the caller treats both alike.
std::optional<Admitted> RetryGate::admit(const ngtcp2_pkt_hd& header) {
  if (mode_ == RetryMode::Off) return Admitted{header.dcid, std::nullopt, header.token};
  if (header.token.len == 0) {
    const bool decoy = mode_ == RetryMode::BadTagFirst || mode_ == RetryMode::EmptyTokenFirst;
    // The decoy's id and token are not stored, so a client that wrongly follows it fails the check
    // below. One that ignores it sends its Initial again without a token and then gets the real
    // Retry.
    if (decoy && !decoy_sent_) {
      decoy_sent_ = true;
      std::vector<std::uint8_t> token(kTokenLength);
      random_(token);
      if (mode_ == RetryMode::EmptyTokenFirst) token.clear();
      send_retry(header, fresh_id(), token, mode_ == RetryMode::BadTagFirst);
      return std::nullopt;
    }
    if (issued_source_) {
      // The client sent its first Initial again before our Retry reached it: the same
      // Retry, so the token it echoes is the one we keep.
      send_retry(header, *issued_source_, issued_token_, false, true);
      return std::nullopt;
    }
    issued_source_ = fresh_id();
    // Kept now because the client's next Initial carries the issued id as its destination, and the
    // first one would be lost.
    original_dcid_ = header.dcid;
    issued_token_.resize(kTokenLength);
    random_(issued_token_);
    send_retry(header, *issued_source_, issued_token_, false);
    return std::nullopt;
  }
  const std::span<const std::uint8_t> token(header.token.base, header.token.len);
  // The token alone is not enough: the Initial must also be addressed to the id the Retry issued.
  // A mismatch is dropped without an answer, and the state stays, so a correct Initial can still
  // follow.
  if (!issued_source_ || !same(header.dcid, *issued_source_) ||
      !std::equal(token.begin(), token.end(), issued_token_.begin(), issued_token_.end())) {
    return std::nullopt;
  }
  // The second Retry goes out while this Initial is admitted all the same, since a client may
  // follow only one Retry per connection. Its id and token are not kept.
  if (mode_ == RetryMode::Twice && !second_sent_) {
    second_sent_ = true;
    std::vector<std::uint8_t> other(kTokenLength);
    random_(other);
    send_retry(header, fresh_id(), other, false);
  }
  Admitted admitted{original_dcid_, *issued_source_, header.token};
  // These two modes admit the client as usual and alter only the reported id: it is left out, or
  // its first byte is inverted so that it cannot match the id the client saw.
  if (mode_ == RetryMode::NoRetrySource) admitted.retry_source.reset();
  if (mode_ == RetryMode::WrongRetrySource) admitted.retry_source->data[0] ^= 0xff;
  return admitted;
}

}  // namespace quic_peer
