// The node's records: opening, the one key change, the replay window, acknowledgements
// and in-order delivery.
#include <array>
#include <string>

#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/session.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

constexpr std::string_view kEpoch1Suffix = "2";

// Derives the epoch 1 keys from both shared secrets, the first one in front, so the new epoch
// depends on the old secret as well as the node's new key. The session is written last: if a step
// fails, epoch1_keys stays empty.
EngineResult<void> change_keys(CdnSession& session, const X25519Key& node_key) {
  auto shared1 = x25519_shared(session.own_private_key, node_key);
  if (!shared1) return std::unexpected(shared1.error());
  std::array<std::uint8_t, 64> ikm{};
  std::copy(session.shared_secret0.begin(), session.shared_secret0.end(), ikm.begin());
  std::copy(shared1->begin(), shared1->end(), ikm.begin() + 32);
  auto keys = derive_cdn_keys(ikm, session.session_id, session.cipher, kEpoch1Suffix);
  if (!keys) return std::unexpected(keys.error());
  session.epoch1_keys = std::move(*keys);
  return {};
}

// Marks the sequence number as seen; false when it was seen before or is too old to tell.
bool mark_seen(CdnSession& session, std::uint64_t sequence) {
  // seen_top is one past the highest number seen, and bit i stands for seen_top - 1 - i. With a
  // top of 5, number 7 shifts by 3 and makes the top 8, so number 4 moves from bit 0 to bit 3.
  if (sequence >= session.seen_top) {
    const std::uint64_t shift = sequence - session.seen_top + 1;
    // Shifting a 64-bit value by 64 or more is undefined, so a long jump clears the window
    // instead.
    session.seen_bits = shift >= 64 ? 0 : session.seen_bits << shift;
    session.seen_bits |= 1;
    session.seen_top = sequence + 1;
    return true;
  }
  const std::uint64_t i = session.seen_top - 1 - sequence;
  if (i > 63 || ((session.seen_bits >> i) & 1) != 0) return false;
  session.seen_bits |= std::uint64_t{1} << i;
  return true;
}

// An acknowledgement is the count of records received in order, so it releases each record
// numbered below it: with unacked_front at 3, a value of 5 drops 3 and 4. An older value, as a
// late record may carry, changes nothing.
void apply_acknowledgement(CdnSession& session, std::span<const std::uint8_t> plaintext) {
  const auto ack = plaintext_acknowledgement(plaintext);
  if (!ack || *ack <= session.ack_received) return;
  session.ack_received = *ack;
  while (!session.unacked.empty() && session.unacked_front < *ack) {
    session.in_flight -= session.unacked.front()->size();
    session.unacked.pop_front();
    ++session.unacked_front;
  }
}

}  // namespace

EngineResult<void> receive_record(CdnSession& session, std::vector<std::uint8_t> record) {
  const OpeningKeys keys{session.cipher, session.epoch0_keys,
                         session.epoch1_keys ? &*session.epoch1_keys : nullptr, session.peer_direction,
                         session.session_id};
  auto opened = open_cdn_record(std::move(record), keys);
  if (!opened) return std::unexpected(opened.error());

  if (opened->key && !session.epoch1_keys) {
    if (auto changed = change_keys(session, *opened->key); !changed) return changed;
  }
  // Runs after the record has opened, so one that fails to open leaves no mark in the window.
  const bool fresh = mark_seen(session, opened->sequence);
  apply_acknowledgement(session, opened->plaintext());
  if (!fresh) return {};

  const std::uint64_t sequence = opened->sequence;
  if (sequence == session.expected) {
    // expected is passed by reference, and the loop below relies on it having moved to the next
    // number.
    if (auto taken = take_record_payload(opened->plaintext(), session.received, session.expected); !taken) {
      return taken;
    }
    // With 6, 7 and 9 held, the arrival of 5 delivers 5, 6 and 7 and stops at the gap before 9.
    for (auto next = session.reorder.find(session.expected); next != session.reorder.end();
         next = session.reorder.find(session.expected)) {
      const OpenedRecord waiting = std::move(next->second);
      session.reorder.erase(next);
      if (auto taken = take_record_payload(waiting.plaintext(), session.received, session.expected); !taken) {
        return taken;
      }
    }
  } else if (sequence > session.expected) {
    if (session.reorder.size() >= kReorderLimit) {
      return std::unexpected(EngineError::protocol(std::string(kTextTooManyOutOfOrder)));
    }
    session.reorder.emplace(sequence, std::move(*opened));
  }
  return {};
}

}  // namespace kuvo_transport::cdn
