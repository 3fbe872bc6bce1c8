#pragma once
// The peer's Retry (RFC 9000 §8.1.2): which client Initials it answers with a Retry,
// which it admits, and the ids an admitted one brings. Besides the plain one Retry it
// can first send a Retry the client must ignore (a spoiled tag, an empty token), send
// a second Retry after admitting, or name the Retry's source id wrongly or not at all
// in its transport parameters.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quic_peer {

enum class RetryMode : std::uint8_t {
  Off,
  Once,
  Twice,            // a second Retry follows the admitted Initial
  BadTagFirst,      // a Retry with a spoiled integrity tag before the real one
  EmptyTokenFirst,  // a Retry with an empty token before the real one
  NoRetrySource,    // no retry_source_connection_id in the parameters
  WrongRetrySource  // another id as retry_source_connection_id
};

// The switch's values: "once", "twice", "bad-tag-first", "empty-token-first",
// "no-retry-source", "wrong-retry-source".
std::optional<RetryMode> parse_retry_mode(const std::string& text);

struct Admitted {
  ngtcp2_cid original_dcid;
  std::optional<ngtcp2_cid> retry_source;  // for the transport parameters
  ngtcp2_vec token{};                      // the token the Initial carries
};

class RetryGate {
 public:
  // A Retry to send; `again` when it repeats the one issued (to an Initial sent again).
  using Send = std::function<void(std::span<const std::uint8_t>, bool again)>;
  using Random = std::function<void(std::span<std::uint8_t>)>;

  RetryGate(RetryMode mode, Send send, Random random)
      : mode_(mode), send_(std::move(send)), random_(std::move(random)) {}

  // For a client Initial (`header` from ngtcp2_accept): the ids to accept it with, or
  // nothing when a Retry answered it or it is dropped.
  std::optional<Admitted> admit(const ngtcp2_pkt_hd& header);
  int retries_sent() const { return retries_sent_; }

 private:
  // A Retry to `header`'s sender; `spoil_tag` flips the tag's last bit.
  void send_retry(const ngtcp2_pkt_hd& header, const ngtcp2_cid& source, std::span<const std::uint8_t> token,
                  bool spoil_tag, bool again = false);
  ngtcp2_cid fresh_id();

  RetryMode mode_;
  Send send_;
  Random random_;
  bool decoy_sent_ = false;
  bool second_sent_ = false;
  int retries_sent_ = 0;
  std::optional<ngtcp2_cid> issued_source_;
  ngtcp2_cid original_dcid_{};
  std::vector<std::uint8_t> issued_token_;
};

}  // namespace quic_peer
