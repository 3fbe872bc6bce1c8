#pragma once
// The bytes one stream (or one space's CRYPTO stream) sends, from the first write until
// the peer acknowledged them: which ranges went out, which were declared lost and go
// out again first, which were acknowledged and can be freed, and the FIN's own state.
// Lost data is resent as frames of these ranges, never as the old packets.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kuvo-quic/range_set.h"

namespace kuvo_quic {

struct SendChunk {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;  // valid until the buffer changes
  bool fin = false;
  bool retransmission = false;
};

class SendBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The stream ends after what was appended so far.
  void finish() { fin_offset_ = end_offset(); }

  // The next range to send, at most `max_length` bytes: lost ranges first, then new data
  // below `new_data_limit` (the peer's credit). It counts as sent once returned.
  std::optional<SendChunk> take(std::size_t max_length, std::uint64_t new_data_limit);
  // Whether take would give anything with this limit.
  bool has_pending(std::uint64_t new_data_limit) const;

  void on_acked(std::uint64_t offset, std::uint64_t length, bool fin);
  void on_lost(std::uint64_t offset, std::uint64_t length, bool fin);
  // Everything sent so far is to go out again (a probe timeout).
  void requeue_unacked();

  std::uint64_t end_offset() const { return base_ + data_.size(); }
  std::uint64_t sent_end() const { return sent_end_; }
  // Bytes written but not yet acknowledged.
  std::uint64_t unacked_bytes() const { return end_offset() - acked_prefix(); }
  bool finished() const { return fin_offset_.has_value(); }
  std::optional<std::uint64_t> fin_offset() const { return fin_offset_; }
  // All data and the FIN acknowledged.
  bool all_acked() const { return fin_offset_ && fin_acked_ && acked_prefix() >= *fin_offset_; }

 private:
  std::uint64_t acked_prefix() const;
  void free_acked_prefix();
  bool fin_pending() const { return fin_offset_ && !fin_acked_ && (!fin_sent_ || fin_lost_); }

  std::vector<std::uint8_t> data_;  // bytes from base_ on
  std::uint64_t base_ = 0;
  std::uint64_t sent_end_ = 0;  // new data went out up to here
  RangeSet acked_;
  RangeSet lost_;
  std::optional<std::uint64_t> fin_offset_;
  bool fin_sent_ = false;
  bool fin_acked_ = false;
  bool fin_lost_ = false;
};

}  // namespace kuvo_quic
