#pragma once
// The HTTP/2 connection's state: one record per stream and the connection's core, both
// read and changed only under the core's lock. The nghttp2 callbacks, the read and write
// loops and the public handles all work on this.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/h2/h2_connection.h"

namespace kuvo_transport::h2_detail {

namespace rt = kuvo_common::runtime;

// DATA frames that arrive in one read join the chunk before them up to this size.
constexpr std::size_t kJoinedChunk = 16384 * 4;
// Read chunks kept per stream for reuse: one being filled while the reader empties
// another is the steady state of a download.
constexpr std::size_t kSpareChunks = 2;

struct StreamRec {
  std::int32_t id = 0;  // 0 until the request has been submitted
  std::optional<H2Request> request;

  // Response head.
  std::optional<H2Response> partial;
  std::optional<H2Response> response;
  rt::Notify response_notify;

  // Receiving.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::vector<std::vector<std::uint8_t>> spare_chunks;  // emptied by the reader, full size
  bool eof = false;
  std::optional<H2Error> error;  // the stream's failure, seen by every operation
  Waker recv_waker;
  std::uint64_t received = 0;  // DATA payload bytes taken from the session

  // Sending.
  std::vector<std::uint8_t> out;
  std::size_t out_pos = 0;
  bool end_queued = false;
  bool send_closed = false;  // no more DATA can leave: ended, reset or closed
  bool needs_resume = false;
  std::size_t window = 0;  // min(stream, connection) send window, as of the last session step
  Waker capacity_waker;

  bool dropped = false;
  bool closed = false;         // the session closed the stream
  std::uint64_t credited = 0;  // of `received`, credit handed back (by reading or by the drop)

  std::size_t buffered() const { return out.size() - out_pos; }
};

struct Core : std::enable_shared_from_this<Core> {
  mutable std::mutex mutex;
  nghttp2_session* session = nullptr;
  // Shared with the two loops: each keeps it while it may still be inside a read or a
  // write, so the one that ends first cannot free it under the other.
  std::shared_ptr<rt::ByteStream> transport;
  H2Settings settings;

  std::map<std::int32_t, std::shared_ptr<StreamRec>> streams;  // submitted and not yet closed
  std::deque<std::shared_ptr<StreamRec>> to_submit;
  struct Credit {
    std::int32_t id;
    std::uint64_t bytes;
  };
  std::deque<Credit> credit_due;  // handed back, not yet given to the session
  std::deque<std::shared_ptr<StreamRec>> dropped;
  bool terminating = false;
  std::optional<std::uint32_t> local_goaway_code;
  std::size_t senders = 0;
  std::uint32_t peer_max_streams = UINT32_MAX;
  bool goaway_received = false;
  std::uint32_t goaway_code = 0;
  std::int32_t goaway_last_stream = 0;
  std::uint32_t local_error_resets = 0;
  bool settings_received = false;
  bool ended = false;
  std::optional<H2Error> end_error;
  bool ping_wanted = false;
  bool ping_outstanding = false;

  std::vector<Waker> to_wake;
  rt::Notify kick;  // wakes the write loop
  rt::Notify handshake_notify;
  rt::Notify ended_notify;
  rt::Notify pong_notify;
  // Each request sender waiting for room for a new stream: rung whenever that may have
  // changed (a stream gone, the node's limit, GOAWAY, the end), then forgotten.
  std::vector<std::shared_ptr<rt::Notify>> accept_waiters;

  ~Core() {
    if (session) nghttp2_session_del(session);
  }

  void wake(Waker& w) {
    if (w) to_wake.push_back(std::exchange(w, nullptr));
  }
  // `spare` is the caller's own empty vector: swapped with the queue, so the queue and
  // the caller's vector pass their storage back and forth instead of allocating anew.
  void run_wakers(std::vector<Waker>& spare) {
    {
      std::lock_guard lock(mutex);
      spare.swap(to_wake);
    }
    for (auto& w : spare) w();
    spare.clear();
  }
  void run_wakers() {
    std::vector<Waker> spare;
    run_wakers(spare);
  }

  std::shared_ptr<StreamRec> find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  std::size_t open_streams() const { return streams.size() + to_submit.size(); }
  bool ready() const { return !ended && !goaway_received && open_streams() < peer_max_streams; }
  void readiness_changed() {
    for (auto& waiter : accept_waiters) waiter->notify_one();
    accept_waiters.clear();
  }

  void give_credit(StreamRec& rec, std::uint64_t n) {
    n = std::min(n, rec.received - rec.credited);
    if (n == 0 || rec.id == 0) return;
    rec.credited += n;
    credit_due.push_back({rec.id, n});
    kick.notify_one();
  }

  void fail_stream(StreamRec& rec, const H2Error& error) {
    if (!rec.error) rec.error = error;
    rec.send_closed = true;
    wake(rec.recv_waker);
    wake(rec.capacity_waker);
    rec.response_notify.notify_one();
  }

  // Under the lock. The connection has ended: every stream fails with its error.
  void end(std::optional<H2Error> error) {
    if (ended) return;
    ended = true;
    if (!error && goaway_received && goaway_code != kH2NoError) error = H2Error::go_away(goaway_code);
    end_error = error;
    const H2Error stream_error = error ? *error : H2Error::go_away(kH2NoError);
    for (auto& [id, rec] : streams) fail_stream(*rec, stream_error);
    for (auto& rec : to_submit) fail_stream(*rec, stream_error);
    handshake_notify.notify_one();
    ended_notify.notify_one();
    kick.notify_one();
    readiness_changed();
  }
};

}  // namespace kuvo_transport::h2_detail
