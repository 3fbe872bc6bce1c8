#pragma once
// The state one cdn channel shares between its tasks: what is waiting to be sealed,
// what is sealed and not yet acknowledged, the shaper's counters, the keys of both
// epochs, and the node's records received, reordered and acknowledged. Everything here
// is plain state and runs under the session's one short lock; nothing waits.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/cdn/byte_queue.h"
#include "kuvo-transport/cdn/cdn_settings.h"
#include "kuvo-transport/cdn/record.h"
#include "kuvo-transport/cdn/record_keys.h"

namespace kuvo_transport::cdn {

// The runtime clock's types (kuvo_common::runtime::Clock), without the runtime.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::uint64_t kInFlightLimit = 2097152;    // bytes sealed and not acknowledged
inline constexpr std::uint64_t kFillTarget = 1024;          // a small record is padded up to about this
inline constexpr std::uint64_t kRecordDataLimit = 18432;    // data bytes per record
inline constexpr std::size_t kReorderLimit = 64;            // node records held ahead of a gap
inline constexpr std::uint64_t kAckBatch = 4;               // owed acknowledgements that go out at once
inline constexpr std::chrono::milliseconds kAckDelay{200};  // the longest an acknowledgement waits
inline constexpr std::chrono::seconds kPaddedWindow{1};

struct CdnSession {
  // Upstream.
  ByteQueue pending;
  std::deque<SharedRecord> unacked;
  std::uint64_t unacked_front = 0;
  std::uint64_t next_send = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t in_flight_limit = kInFlightLimit;
  // Downstream, in order, not yet written to the channel stream.
  ByteQueue received;

  // Shaping.
  Duration coalesce_delay{};
  Duration cover_interval{};
  std::uint64_t quantum = 0;
  std::uint32_t padded_limit = 0;
  std::uint64_t fill_target = kFillTarget;
  Instant last_seal{};
  Instant window_start{};
  std::uint32_t padded_count = 0;
  Instant cover_deadline{};
  std::optional<Instant> waiting_since;
  std::uint64_t left = 0;
  std::uint64_t window_bytes = 0;
  std::uint64_t random = 1;

  // Keys.
  EpochKeys epoch0_keys;
  SessionId session_id{};
  X25519Key own_private_key{};
  X25519Key shared_secret0{};
  std::optional<EpochKeys> epoch1_keys;
  CdnCipher cipher = CdnCipher::Aes256Gcm;

  // The node's records.
  std::uint64_t seen_top = 0;
  std::uint64_t seen_bits = 0;
  std::map<std::uint64_t, OpenedRecord> reorder;
  std::uint64_t expected = 0;
  std::uint64_t ack_sent = 0;
  std::uint64_t ack_received = 0;

  std::uint64_t record_data_limit = kRecordDataLimit;
  std::uint8_t own_direction = kEngineDirection;
  std::uint8_t peer_direction = kNodeDirection;
  bool announce_key = true;
  X25519Key key_to_announce{};
};

// A session with its lock, shared by the pump and the HTTP side.
struct SharedSession {
  std::mutex lock;
  CdnSession state;
};

// What a session draws at random when it opens; tests give their own.
struct CdnSessionSeed {
  SessionId session_id{};
  X25519Pair ephemeral{};
  CdnCipher cipher = CdnCipher::Aes256Gcm;
  std::uint64_t random = 1;  // odd
};

// A fresh seed: session id and shaping seed from the system's random source, a new
// key pair, the cipher this machine runs fastest.
CdnSessionSeed draw_session_seed();

// Agrees the epoch-0 keys with the node's public key and sets the session up as a
// channel starts it.
kuvo_common::EngineResult<CdnSession> make_cdn_session(const X25519Key& node_key,
                                                       const ShapingSettings& shaping,
                                                       const CdnSessionSeed& seed, Instant now);

// A shaping delay around `mean`: uniform over its middle half, at least 1 ms.
Duration jitter(CdnSession& session, Duration mean);

// Seals the next record: up to record_data_limit bytes of `pending`, the current
// acknowledgement and `padding` filler bytes.
kuvo_common::EngineResult<SharedRecord> seal_record(CdnSession& session, std::uint64_t padding, Instant now);

// Takes one whole record from the node: opens it, changes keys on the node's first key,
// applies its acknowledgement, and delivers it (and what waited behind it) in order.
kuvo_common::EngineResult<void> receive_record(CdnSession& session, std::vector<std::uint8_t> record);

}  // namespace kuvo_transport::cdn
