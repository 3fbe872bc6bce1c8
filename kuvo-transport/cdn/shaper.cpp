/*
 * Decides whether the session seals a record now or when to ask again. Acknowledgements that are
 * due come first, then waiting data, then cover records. It reads the counters seal_record
 * updates, so a decision to seal should be carried out before the next one is asked for.
 */
#include "kuvo-transport/cdn/shaper.h"

#include <algorithm>

#include "kuvo-transport/cdn/xorshift.h"

namespace kuvo_transport::cdn {
namespace {

// A padded data record carries fill + 64..255 filler bytes; a cover record
// quantum - window + 64..575.
constexpr std::uint64_t kPaddingFloor = 64;
constexpr std::uint64_t kDataPaddingSpread = 192;
constexpr std::uint64_t kCoverPaddingMask = 511;

SendDecision seal_now(std::uint64_t padding) { return {padding, std::nullopt}; }

SendDecision decide_data(CdnSession& s, Instant now) {
  if (s.left + s.window_bytes >= s.quantum) return seal_now(0);
  const Instant since = s.waiting_since.value_or(now);
  if (now - since < s.coalesce_delay) return {std::nullopt, since + s.coalesce_delay};
  if (now - s.window_start >= kPaddedWindow) {
    s.window_start = now;
    s.padded_count = 0;
  }
  if (s.padded_count >= s.padded_limit) return seal_now(0);
  const std::uint64_t used = s.left + s.window_bytes;
  if (used >= s.fill_target) return seal_now(0);
  ++s.padded_count;
  // With 300 bytes used of a 1024 target, the filler is 724 plus 64 to 255, so 788 to 979 bytes.
  return seal_now(s.fill_target - used + xorshift_next(s.random) % kDataPaddingSpread + kPaddingFloor);
}

}  // namespace

SendDecision decide_send(CdnSession& s, Instant now) {
  const std::uint64_t owed = s.expected - s.ack_sent;
  if (owed >= kAckBatch) return seal_now(0);
  if (owed > 0 && now - s.last_seal >= kAckDelay) return seal_now(0);

  SendDecision decision;
  if (s.left > 0) {
    decision = decide_data(s, now);
  } else if (now >= s.cover_deadline) {
    const std::uint64_t rest = s.quantum > s.window_bytes ? s.quantum - s.window_bytes : 0;
    decision = seal_now(rest + (xorshift_next(s.random) & kCoverPaddingMask) + kPaddingFloor);
  } else {
    decision.wake_at = s.cover_deadline;
  }
  // One to three acknowledgements are owed here and not yet due, so the wake-up is pulled forward
  // to their deadline if that comes sooner.
  if (!decision.seal_padding && owed > 0) {
    const Instant ack_due = s.last_seal + kAckDelay;
    decision.wake_at = decision.wake_at ? std::min(*decision.wake_at, ack_due) : ack_due;
  }
  return decision;
}

}  // namespace kuvo_transport::cdn
