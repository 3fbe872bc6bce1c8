/*
 * Queues work for the one task that owns the nghttp2 session and waits for what it reports back.
 * start() builds the shared Core and spawns that task; afterwards methods lock the Core's mutex to
 * read or change its state, and those that leave work ring kick so the write loop looks again.
 * Waits other than pong() check the state under the lock, sleep with it released, then check
 * again. The last holder of a Lease withdraws or resets its stream.
 */
#include "kuvo-transport/h2/h2_connection.h"

#include <algorithm>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/h2/h2_callbacks.h"
#include "kuvo-transport/h2/h2_loops.h"
#include "kuvo-transport/h2/h2_ports.h"
#include "kuvo-transport/h2/h2_state.h"

namespace kuvo_transport {

namespace rt = kuvo_common::runtime;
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
    // Still queued means nghttp2 has not seen the request, so taking it out is enough. Otherwise a
    // nonzero id marks a submitted stream, which the write loop must reset; id 0 outside the queue
    // is a failed submission with nothing to reset.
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
  // Keeps the stream from being dropped during the wait, even if the handle goes first.
  std::shared_ptr<Lease> lease = lease_;
  for (;;) {
    {
      std::lock_guard lock(lease->core->mutex);
      // Checked before the error, so a response head that arrived ahead of a reset is still
      // delivered.
      if (lease->rec->response) co_return *lease->rec->response;
      if (lease->rec->error) co_return std::unexpected(*lease->rec->error);
    }
    co_await lease->rec->response_notify.notified();
  }
}

std::shared_ptr<H2RecvPort> H2Stream::recv_port() const {
  return h2_detail::make_recv_port(lease_->core, lease_->rec, lease_);
}

std::shared_ptr<H2SendPort> H2Stream::send_port() const {
  return h2_detail::make_send_port(lease_->core, lease_->rec, lease_);
}

H2RequestSender::H2RequestSender(std::shared_ptr<Core> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

H2RequestSender::H2RequestSender(const H2RequestSender& other) : H2RequestSender(other.core_) {}

H2RequestSender& H2RequestSender::operator=(const H2RequestSender& other) {
  // The temporary is counted before the old core is released; between two senders of one core the
  // count goes 2, 3, 2.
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
  // The write loop must look again: at zero senders with no open streams it terminates the
  // session.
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
      // A clean end has no error of its own, so it is reported here as GOAWAY with NO_ERROR.
      if (core->ended) co_return std::unexpected(core->end_error.value_or(H2Error::go_away(kH2NoError)));
      if (core->goaway_received) co_return std::unexpected(H2Error::go_away(core->goaway_code));
      if (core->ready()) co_return std::expected<void, H2Error>{};
      // Registered under the same lock as the checks, so no change can slip in between. Each pass
      // registers again, since another sender may have taken the place first.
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
    // The stream has no id yet: the write loop submits the request later, so a failure there shows
    // up on the stream, not in this call's result.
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
  // Counted before the task starts: with no senders and no streams, the first write pass would
  // terminate the session.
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
      // Checked before the end, so a handshake that completed still succeeds if the connection has
      // ended since.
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
  // Cleared when the write loop submits the PING; ping_outstanding stays set past that and refuses
  // a second one.
  core_->ping_wanted = true;
  core_->kick.notify_one();
  return true;
}

asio::awaitable<void> H2Connection::pong() {
  std::shared_ptr<Core> core = core_;
  co_await core->pong_notify.notified();
}

}  // namespace kuvo_transport
