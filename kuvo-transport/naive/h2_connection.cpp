#include "kuvo-transport/naive/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/task.h"

namespace kuvo_transport::naive {

namespace rt = kuvo_common::runtime;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace h2_detail {

// As much as one TLS socket read brings (eight records): a read of the connection then
// wakes its streams' readers once per socket read, not twice.
constexpr std::size_t kReadBuffer = 16384 * 8;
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

namespace {

Core& core_of(void* user_data) { return *static_cast<Core*>(user_data); }

StreamRec* rec_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<StreamRec*>(nghttp2_session_get_stream_user_data(session, id));
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (StreamRec* rec = rec_of(session, frame->hd.stream_id)) rec->partial = H2Response{};
  return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  StreamRec* rec = rec_of(session, frame->hd.stream_id);
  if (!rec || !rec->partial) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    for (char c : v) status = status * 10 + (c - '0');  // the library checked it is three digits
    rec->partial->status = status;
  } else {
    rec->partial->headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

void end_of_data(Core& core, StreamRec& rec) {
  rec.eof = true;
  core.wake(rec.recv_waker);
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Core& core = core_of(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        core.peer_max_streams =
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        if (!core.settings_received) {
          core.settings_received = true;
          core.handshake_notify.notify_one();
        }
        core.readiness_changed();
      }
      break;
    case NGHTTP2_GOAWAY:
      core.goaway_received = true;
      core.goaway_code = frame->goaway.error_code;
      core.goaway_last_stream = frame->goaway.last_stream_id;
      core.readiness_changed();
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        core.ping_outstanding = false;
        core.pong_notify.notify_one();
      }
      break;
    case NGHTTP2_HEADERS:
      if (StreamRec* rec = rec_of(session, frame->hd.stream_id)) {
        if (rec->partial && !rec->response) {
          if (rec->partial->status >= 200) {
            rec->response = std::move(rec->partial);
            rec->response_notify.notify_one();
          }
          rec->partial.reset();
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) end_of_data(core, *rec);
      }
      break;
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (StreamRec* rec = rec_of(session, frame->hd.stream_id)) end_of_data(core, *rec);
      }
      break;
    default: break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user_data) {
  Core& core = core_of(user_data);
  StreamRec* rec = rec_of(session, id);
  if (!rec) return 0;
  rec->received += len;
  if (rec->dropped) {
    core.give_credit(*rec, len);
    return 0;
  }
  // The library's buffer is gone after this call. Frames that arrive in one read join
  // the chunk before them while the reader has not taken it: a bulk download then
  // reaches the reader in a few large chunks rather than one per frame or record piece.
  if (rec->chunks.empty() || rec->chunks.back().size() + len > kJoinedChunk) {
    if (rec->spare_chunks.empty()) {
      rec->chunks.emplace_back(data, data + len);
    } else {
      rec->chunks.push_back(std::move(rec->spare_chunks.back()));
      rec->spare_chunks.pop_back();
      rec->chunks.back().assign(data, data + len);
    }
  } else {
    // Growing by four at a time: few bytes are copied twice, and a chunk never holds
    // much more room than data while it waits for a slow reader.
    auto& chunk = rec->chunks.back();
    const std::size_t size = chunk.size() + len;
    if (chunk.capacity() < size) chunk.reserve(std::min(kJoinedChunk, 4 * size));
    chunk.insert(chunk.end(), data, data + len);
  }
  core.wake(rec->recv_waker);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
  Core& core = core_of(user_data);
  auto rec = core.find(id);
  if (!rec) return 0;
  rec->closed = true;
  rec->send_closed = true;
  // A reset, or a close that never carried the end of the peer's data (or no response).
  // Streams the node never took up under its GOAWAY fail with the GOAWAY's code.
  if (!rec->eof || !rec->response) {
    core.fail_stream(*rec, core.goaway_received && id > core.goaway_last_stream
                               ? H2Error::go_away(core.goaway_code)
                               : H2Error::reset(error_code));
  }
  core.wake(rec->capacity_waker);
  core.streams.erase(id);
  core.readiness_changed();
  // The session also closes streams while it sends (our reset, our end after the
  // node's), after this step's check for a connection with nothing left: look again.
  core.kick.notify_one();
  return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Core& core = core_of(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    core.local_goaway_code = frame->goaway.error_code;
  } else if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != kH2NoError &&
             frame->rst_stream.error_code != kH2Cancel) {
    // A peer that keeps making us reset streams for its errors is cut off.
    if (++core.local_error_resets > core.settings.max_local_error_resets && !core.terminating) {
      core.terminating = true;
      nghttp2_session_terminate_session(session, kH2EnhanceYourCalm);
    }
  }
  return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* rec = static_cast<StreamRec*>(source->ptr);
  const std::size_t n = std::min(length, rec->buffered());
  if (n > 0) std::memcpy(buf, rec->out.data() + rec->out_pos, n);
  rec->out_pos += n;
  if (rec->out_pos == rec->out.size()) {
    rec->out.clear();
    rec->out_pos = 0;
  } else if (rec->out_pos > 65536) {
    rec->out.erase(rec->out.begin(), rec->out.begin() + static_cast<std::ptrdiff_t>(rec->out_pos));
    rec->out_pos = 0;
  }
  if (rec->buffered() == 0) {
    if (rec->end_queued) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      rec->send_closed = true;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

nghttp2_session* new_session(Core& core) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Credit goes back as the streams' readers take the data, not as it arrives.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cbs, &core, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, core.settings.header_table_size},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, core.settings.enable_push},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, core.settings.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, core.settings.max_header_list_size},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, core.settings.connection_window);
  return session;
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Under the lock, on the connection's strand: what streams, senders and the driver left
// for the session.
void apply_requests(Core& core) {
  nghttp2_session* s = core.session;
  while (!core.to_submit.empty()) {
    std::shared_ptr<StreamRec> rec = std::move(core.to_submit.front());
    core.to_submit.pop_front();
    const H2Request& req = *rec->request;
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                             kPath = ":path", kHttps = "https";
    std::vector<nghttp2_nv> nva;
    nva.push_back(nv(kMethod, req.method));
    if (req.path) nva.push_back(nv(kScheme, kHttps));
    nva.push_back(nv(kAuthority, req.authority));
    if (req.path) nva.push_back(nv(kPath, *req.path));
    for (const auto& [n, v] : req.headers) nva.push_back(nv(n, v));
    nghttp2_data_provider body{};
    body.source.ptr = rec.get();
    body.read_callback = read_body;
    const bool end_stream = req.end_stream;
    const std::int32_t id =
        nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), end_stream ? nullptr : &body, rec.get());
    rec->request.reset();
    if (id < 0) {
      core.fail_stream(*rec, H2Error::user(nghttp2_strerror(id)));
      core.readiness_changed();
      continue;
    }
    rec->id = id;
    if (end_stream) rec->send_closed = true;
    core.streams.emplace(id, rec);
  }
  while (!core.dropped.empty()) {
    std::shared_ptr<StreamRec> rec = std::move(core.dropped.front());
    core.dropped.pop_front();
    if (!rec->closed) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, rec->id, kH2Cancel);
    core.give_credit(*rec, rec->received - rec->credited);
  }
  while (!core.credit_due.empty()) {
    const auto [id, bytes] = core.credit_due.front();
    core.credit_due.pop_front();
    if (nghttp2_session_find_stream(s, id)) {
      nghttp2_session_consume(s, id, bytes);
    } else {
      nghttp2_session_consume_connection(s, bytes);
    }
  }
  for (auto& [id, rec] : core.streams) {
    if (std::exchange(rec->needs_resume, false)) nghttp2_session_resume_data(s, id);
  }
  if (std::exchange(core.ping_wanted, false)) nghttp2_submit_ping(s, NGHTTP2_FLAG_NONE, nullptr);
  if (core.senders == 0 && core.open_streams() == 0 && !core.terminating) {
    core.terminating = true;
    nghttp2_session_terminate_session(s, kH2NoError);
  }
}

// Under the lock: the send windows after a session step; writers waiting for room that
// now have some are woken.
void refresh_windows(Core& core) {
  const std::int32_t conn = std::max(0, nghttp2_session_get_remote_window_size(core.session));
  for (auto& [id, rec] : core.streams) {
    const std::int32_t stream = std::max(0, nghttp2_session_get_stream_remote_window_size(core.session, id));
    rec->window = static_cast<std::size_t>(std::min(conn, stream));
    if (rec->capacity_waker && rec->window > rec->buffered()) core.wake(rec->capacity_waker);
  }
}

std::optional<H2Error> local_end_error(const Core& core) {
  if (core.local_goaway_code && *core.local_goaway_code != kH2NoError) {
    return H2Error{H2Error::Kind::Code, *core.local_goaway_code, {}};
  }
  return std::nullopt;
}

asio::awaitable<void> write_loop(std::shared_ptr<Core> core, std::shared_ptr<rt::ByteStream> transport) {
  std::vector<std::uint8_t> pending;
  std::vector<Waker> woken;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(core->mutex);
      if (core->ended) break;
      apply_requests(*core);
      const std::uint8_t* data = nullptr;
      for (;;) {
        const ssize_t n = nghttp2_session_mem_send(core->session, &data);
        if (n < 0) {
          core->end(H2Error::user(nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        pending.insert(pending.end(), data, data + n);
      }
      refresh_windows(*core);
      done = !nghttp2_session_want_read(core->session) && !nghttp2_session_want_write(core->session);
    }
    core->run_wakers(woken);
    std::size_t at = 0;
    while (at < pending.size()) {
      auto n = co_await transport->write_some(std::span(pending).subspan(at));
      if (!n) {
        std::lock_guard lock(core->mutex);
        core->end(H2Error::transport(n.error()));
        break;
      }
      at += *n;
    }
    pending.clear();
    if (done) {
      (void)co_await transport->shutdown();
      std::lock_guard lock(core->mutex);
      core->end(local_end_error(*core));
    }
    {
      std::lock_guard lock(core->mutex);
      if (core->ended) break;
    }
    co_await core->kick.notified();
  }
  core->run_wakers();
}

asio::awaitable<void> read_loop(std::shared_ptr<Core> core, std::shared_ptr<rt::ByteStream> transport) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::vector<Waker> woken;
  for (;;) {
    auto n = co_await transport->read_some(buf);
    bool wake_writer = false;
    {
      std::lock_guard lock(core->mutex);
      if (core->ended) break;
      if (!n) {
        // A node may answer our GOAWAY with a reset rather than a close (it closed with our
        // last bytes still unread): as clean as a close.
        const bool goodbye_reset =
            core->local_goaway_code && n.error().kind() == IoErrorKind::ConnectionReset;
        core->end(goodbye_reset ? local_end_error(*core) : H2Error::transport(n.error()));
        break;
      }
      if (*n == 0) {
        if (core->goaway_received) {
          core->end(std::nullopt);
        } else if (core->local_goaway_code) {
          // Closing is how a node answers our GOAWAY; it may come before our write ends.
          core->end(local_end_error(*core));
        } else {
          core->end(H2Error::transport(IoError::of_kind(IoErrorKind::UnexpectedEof)));
        }
        break;
      }
      const ssize_t rv = nghttp2_session_mem_recv(core->session, buf.data(), *n);
      if (rv < 0) {
        core->end(H2Error::user(nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
      refresh_windows(*core);
      // The write loop has work from a read only when the session wants to answer (an
      // ACK, a PING reply) or is done; credit handed back and closed streams kick it
      // themselves. Waking it after every read would cost a wait and a post for nothing.
      wake_writer = nghttp2_session_want_write(core->session) || !nghttp2_session_want_read(core->session);
    }
    core->run_wakers(woken);
    if (wake_writer) core->kick.notify_one();
  }
  core->run_wakers();
}

// The connection's task: the read and the write loop side by side on its strand, both
// inside the task, so that aborting it also stops a write stuck on a peer that stopped
// reading (the transport goes only when both loops have ended).
asio::awaitable<void> run_io(std::shared_ptr<Core> core) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (read_loop(core, core->transport) && write_loop(core, core->transport));
  } catch (...) {
  }
  {
    std::lock_guard lock(core->mutex);
    core->end(H2Error{H2Error::Kind::Code, kH2Cancel, {}});
  }
  core->run_wakers();
  core->transport.reset();
}

class RecvPort final : public H2RecvPort {
 public:
  RecvPort(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec, std::shared_ptr<void> lease)
      : core_(std::move(core)), rec_(std::move(rec)), lease_(std::move(lease)) {}

  std::optional<Event> poll_data(const Waker& waker) override {
    std::lock_guard lock(core_->mutex);
    StreamRec& rec = *rec_;
    if (!rec.chunks.empty()) {
      auto chunk = std::move(rec.chunks.front());
      rec.chunks.pop_front();
      return Event(std::move(chunk));
    }
    if (rec.eof) return Event(EndOfStream{});
    if (rec.error) return Event(*rec.error);
    rec.recv_waker = waker;
    return std::nullopt;
  }

  std::expected<void, H2Error> release_capacity(std::size_t n) override {
    std::lock_guard lock(core_->mutex);
    core_->give_credit(*rec_, n);
    return {};
  }

  void recycle(std::vector<std::uint8_t> bytes) override {
    // Only full-size storage is worth keeping; a few spares bound what an idle stream holds.
    if (bytes.capacity() < kJoinedChunk) return;
    bytes.clear();
    std::lock_guard lock(core_->mutex);
    if (rec_->spare_chunks.size() < kSpareChunks) rec_->spare_chunks.push_back(std::move(bytes));
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamRec> rec_;
  std::shared_ptr<void> lease_;
};

class SendPort final : public H2SendPort {
 public:
  SendPort(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec, std::shared_ptr<void> lease)
      : core_(std::move(core)), rec_(std::move(rec)), lease_(std::move(lease)) {}

  void reserve_capacity(std::size_t) override {}  // the capacity is the window; nothing to book ahead

  std::size_t capacity() const override {
    std::lock_guard lock(core_->mutex);
    return capacity_locked();
  }

  std::optional<CapacityEvent> poll_capacity(const Waker& waker) override {
    std::lock_guard lock(core_->mutex);
    if (rec_->send_closed) return CapacityEvent(NotSendable{});
    if (const std::size_t c = capacity_locked(); c > 0) return CapacityEvent(c);
    rec_->capacity_waker = waker;
    return std::nullopt;
  }

  std::expected<void, H2Error> send_data(std::vector<std::uint8_t> payload, bool end_stream) override {
    std::lock_guard lock(core_->mutex);
    StreamRec& rec = *rec_;
    if (rec.send_closed || rec.end_queued) {
      return std::unexpected(rec.error.value_or(H2Error::user("stream closed")));
    }
    rec.out.insert(rec.out.end(), payload.begin(), payload.end());
    rec.end_queued = end_stream;
    rec.needs_resume = true;
    core_->kick.notify_one();
    return {};
  }

 private:
  std::size_t capacity_locked() const {
    if (rec_->send_closed || rec_->end_queued) return 0;
    const std::size_t limit = std::min<std::size_t>(rec_->window, core_->settings.max_send_buffer);
    return limit > rec_->buffered() ? limit - rec_->buffered() : 0;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamRec> rec_;
  std::shared_ptr<void> lease_;
};

}  // namespace
}  // namespace h2_detail

using h2_detail::Core;
using h2_detail::StreamRec;

// Held by the stream handle and its ports; the last one gone drops the stream.
struct H2Stream::Lease {
  std::shared_ptr<Core> core;
  std::shared_ptr<StreamRec> rec;

  ~Lease() {
    std::lock_guard lock(core->mutex);
    rec->dropped = true;
    auto& queue = core->to_submit;
    if (auto it = std::find(queue.begin(), queue.end(), rec); it != queue.end()) {
      queue.erase(it);
      core->readiness_changed();
    } else if (rec->id != 0) {
      core->dropped.push_back(rec);
    }
    core->kick.notify_one();
  }
};

H2Stream::H2Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec)
    : lease_(std::make_shared<Lease>(std::move(core), std::move(rec))) {}

H2Stream::~H2Stream() = default;

asio::awaitable<std::expected<H2Response, H2Error>> H2Stream::response() {
  std::shared_ptr<Lease> lease = lease_;
  for (;;) {
    {
      std::lock_guard lock(lease->core->mutex);
      if (lease->rec->response) co_return *lease->rec->response;
      if (lease->rec->error) co_return std::unexpected(*lease->rec->error);
    }
    co_await lease->rec->response_notify.notified();
  }
}

std::shared_ptr<H2RecvPort> H2Stream::recv_port() const {
  return std::make_shared<h2_detail::RecvPort>(lease_->core, lease_->rec, lease_);
}

std::shared_ptr<H2SendPort> H2Stream::send_port() const {
  return std::make_shared<h2_detail::SendPort>(lease_->core, lease_->rec, lease_);
}

H2RequestSender::H2RequestSender(std::shared_ptr<Core> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

H2RequestSender::H2RequestSender(const H2RequestSender& other) : H2RequestSender(other.core_) {}

H2RequestSender& H2RequestSender::operator=(const H2RequestSender& other) {
  if (this != &other) *this = H2RequestSender(other);
  return *this;
}

H2RequestSender::H2RequestSender(H2RequestSender&& other) noexcept : core_(std::move(other.core_)) {}

H2RequestSender& H2RequestSender::operator=(H2RequestSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

H2RequestSender::~H2RequestSender() { release(); }

void H2RequestSender::release() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  --core_->senders;
  core_->kick.notify_one();
  core_.reset();
}

bool H2RequestSender::ready() const {
  std::lock_guard lock(core_->mutex);
  return core_->ready();
}

asio::awaitable<std::expected<void, H2Error>> H2RequestSender::accepting() const {
  std::shared_ptr<Core> core = core_;
  auto rung = std::make_shared<rt::Notify>();
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (core->ended) co_return std::unexpected(core->end_error.value_or(H2Error::go_away(kH2NoError)));
      if (core->goaway_received) co_return std::unexpected(H2Error::go_away(core->goaway_code));
      if (core->ready()) co_return std::expected<void, H2Error>{};
      core->accept_waiters.push_back(rung);
    }
    co_await rung->notified();
  }
}

std::expected<H2Stream, H2Error> H2RequestSender::send_request(H2Request request) {
  auto rec = std::make_shared<StreamRec>();
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ended) return std::unexpected(core_->end_error.value_or(H2Error::go_away(kH2NoError)));
    if (core_->goaway_received) return std::unexpected(H2Error::go_away(core_->goaway_code));
    if (!core_->ready()) return std::unexpected(H2Error::user("too many open streams"));
    rec->request = std::move(request);
    core_->to_submit.push_back(rec);
    core_->kick.notify_one();
  }
  return H2Stream(core_, std::move(rec));
}

std::pair<H2Connection, H2RequestSender> H2Connection::start(const asio::any_io_executor& executor,
                                                             std::unique_ptr<rt::ByteStream> transport,
                                                             const H2Settings& settings) {
  auto core = std::make_shared<Core>();
  core->settings = settings;
  core->transport = std::move(transport);
  core->session = h2_detail::new_session(*core);
  H2RequestSender sender(core);
  H2Connection conn(core);
  conn.task_ = std::make_shared<rt::Task<void>>(rt::spawn(executor, h2_detail::run_io(core)));
  return {std::move(conn), std::move(sender)};
}

H2Connection::H2Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
H2Connection::H2Connection(H2Connection&&) noexcept = default;
H2Connection& H2Connection::operator=(H2Connection&&) noexcept = default;

H2Connection::~H2Connection() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->end(H2Error{H2Error::Kind::Code, kH2Cancel, {}});
  }
  core_->run_wakers();
  // The task ends (and drops the transport) once it sees the end; aborting it stops
  // a read or write that would otherwise wait on a silent peer.
  task_.reset();
}

asio::awaitable<std::expected<void, H2Error>> H2Connection::handshake_done() {
  std::shared_ptr<Core> core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (core->settings_received) co_return std::expected<void, H2Error>{};
      if (core->ended) co_return std::unexpected(core->end_error.value_or(H2Error::go_away(kH2NoError)));
    }
    co_await core->handshake_notify.notified();
  }
}

asio::awaitable<std::optional<H2Error>> H2Connection::ended() {
  std::shared_ptr<Core> core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (core->ended) co_return core->end_error;
    }
    co_await core->ended_notify.notified();
  }
}

bool H2Connection::is_ended() const {
  std::lock_guard lock(core_->mutex);
  return core_->ended;
}

bool H2Connection::send_ping() {
  std::lock_guard lock(core_->mutex);
  if (core_->ended || core_->ping_outstanding) return false;
  core_->ping_outstanding = true;
  core_->ping_wanted = true;
  core_->kick.notify_one();
  return true;
}

asio::awaitable<void> H2Connection::pong() {
  std::shared_ptr<Core> core = core_;
  co_await core->pong_notify.notified();
}

}  // namespace kuvo_transport::naive
