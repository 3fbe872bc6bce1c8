#include "kuvo-transport/h2/h2_loops.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <string>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/h2/h2_callbacks.h"

namespace kuvo_transport::h2_detail {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace {

// As much as one TLS socket read brings (eight records): a read of the connection then
// wakes its streams' readers once per socket read, not twice.
constexpr std::size_t kReadBuffer = 16384 * 8;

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

}  // namespace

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

}  // namespace kuvo_transport::h2_detail
