/*
 * Opens a CONNECT stream on a pooled connection and runs the byte flow over it. Opening picks a
 * connection, waits out a pending liveness probe, waits for room for a stream and sends the
 * request, with one retry on the same slot. The stream is returned before the node has answered:
 * writes go out meanwhile, and the reply is awaited and judged inside the first read. Streams on
 * one connection share its state, so marking it closed here affects them all, while the padding
 * and rotation hints from a reply reach the whole client.
 */
#include "kuvo-transport/naive/naive_stream.h"

#include <fmt/format.h>

#include "kuvo-common/restriction.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-transport/h2/h2_error.h"
#include "kuvo-transport/naive/connect_request.h"
#include "kuvo-transport/naive/node_hints.h"
#include "kuvo-transport/naive/padded_io.h"
#include "kuvo-transport/naive/pool.h"
#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadinessLimit = 1500ms;
// The first attempt lets the pool choose a slot; the second stays on that slot.
constexpr std::size_t kAttempts = 2;
constexpr char kClosedText[] = "naive: поток закрыт";
constexpr char kNoReplyText[] = "naive: нода не ответила на CONNECT";

const std::string* header(const H2Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// A header whose value is visible ASCII; any other value counts as absent.
const std::string* visible_header(const H2Headers& headers, std::string_view name) {
  const std::string* value = header(headers, name);
  return value && is_visible_ascii(*value) ? value : nullptr;
}

// Whether a connection with a pending liveness probe may take the stream: yes once the
// probe is answered, no once it is closed or the probe is overdue.
asio::awaitable<bool> probe_outcome(NaiveClient* client, std::shared_ptr<NaiveConnState> state) {
  rt::Clock& clock = client->clock();
  // The select below does not say why it woke, so each round reads the closed flag and the probe
  // stamp afresh.
  for (;;) {
    if (state->closed.load()) co_return false;
    const Stamp probe = state->probe_requested_ms.load();
    if (probe == 0) co_return true;
    // The limit counts from when the probe was requested, not from when this stream began to wait,
    // so streams waiting on one probe give up together. With a probe at stamp 10000 and a limit of
    // 3000 ms, a stream arriving at 11200 sleeps at most 1800 ms.
    const Stamp limit = probe + static_cast<Stamp>(probe_limit(*state).count());
    const Stamp now = clock.stamp_millis();
    if (now >= limit) co_return false;
    (void)co_await rt::select(state->probe_waiters.notified(),
                              clock.sleep_for(std::chrono::milliseconds(limit - now)));
  }
}

// Waits until the connection takes a new stream, for at most 1.5 s; the connection's
// end or a GOAWAY ends the wait at once. Nothing: the connection is ready.
asio::awaitable<std::optional<EngineError>> wait_ready(rt::Clock& clock, const H2RequestSender& sender) {
  if (sender.ready()) co_return std::nullopt;
  // Index 0 means the sender finished waiting, which may still be an error such as a GOAWAY; index
  // 1 means the time ran out.
  auto won = co_await rt::select(sender.accepting(), clock.sleep_for(kReadinessLimit));
  if (won.index() == 1) co_return EngineError::timeout("naive: соединение не принимает потоки");
  const auto& accepted = std::get<0>(won);
  if (!accepted)
    co_return EngineError::protocol("naive: поток не открылся: " + h2_error_text(accepted.error()));
  co_return std::nullopt;
}

}  // namespace

// Takes over the opened stream and starts its timers. `out_` is made from `stream_`, so `stream_`
// must stay declared before it. The reply deadline runs from here, not from the first read: a read
// that starts 5 s later has 3 s left.
NaiveStream::NaiveStream(Opened opened)
    : client_(std::move(opened.client)),
      stream_(std::move(opened.stream)),
      state_(std::move(opened.state)),
      out_(stream_.send_port()),
      writer_(opened.padding_type2 ? PaddingType::Type2 : PaddingType::Type1, opened.writer_seed) {
  const auto now = client_->clock().now();
  deadline_ = now + kReplyDeadline;
  probe_at_ = now + opened.probe_delay;
}

// Turns the reply's status and headers into either an open receive side or the error the first
// read returns. A 200 also refreshes the client's hints and the global restriction. A 403 with
// neither a block mark nor a readable restriction ends as a plain refusal, like any status not
// listed.
std::expected<void, IoError> NaiveStream::judge_reply(const H2Response& response) {
  const H2Headers& h = response.headers;
  switch (response.status) {
    case 200: {
      const std::string* type = visible_header(h, "padding-type");
      const bool type2 = type && *type == "2";
      const std::string* rotate = header(h, "rotate");
      NodeHints& hints = client_->pool().hints();
      // Both hints are overwritten by each 200, so a reply without the headers resets them to type
      // 1 and no rotation.
      hints.padding_type2.store(type2);
      hints.rotation_window.store(rotate ? parse_rotate(*rotate) : 0);
      const std::string* restriction = visible_header(h, "kuvo-restriction");
      kuvo_common::set_restriction(restriction ? kuvo_common::parse_restriction(*restriction)
                                               : kuvo_common::kRestrictionNone);
      in_.emplace(stream_.recv_port());
      // The read side follows this reply, while the write side was fixed when the request was
      // sent. The two can differ: with the hint still false, a stream writes type 1 and reads type
      // 2 if the node answers "2".
      reader_.emplace(type2 ? PaddingType::Type2 : PaddingType::Type1);
      phase_ = Phase::Open;
      return {};
    }
    case 400:
    case 407:
      kuvo_common::set_restriction(kuvo_common::kRestrictionAuthRefused);
      return std::unexpected(
          IoError::with_text(IoErrorKind::PermissionDenied,
                             fmt::format("naive: нода ответила {}", status_text(response.status))));
    case 403:
      // Only the header's presence counts, and it is looked at before the restriction, which then
      // stays unchanged.
      if (header(h, "kuvo-blocked")) return std::unexpected(IoError::blocked_by_node());
      if (const std::string* restriction = visible_header(h, "kuvo-restriction")) {
        kuvo_common::set_restriction(kuvo_common::parse_restriction(*restriction));
        return std::unexpected(IoError::with_text(
            IoErrorKind::PermissionDenied, fmt::format("naive: учётка ограничена ({})", *restriction)));
      }
      break;
    default: break;
  }
  return std::unexpected(IoError::with_text(
      IoErrorKind::ConnectionRefused, fmt::format("naive: нода ответила {}", status_text(response.status))));
}

// Waits for the reply if it has not come yet, then reads through the padding layer. While waiting,
// a timer serves two moments: first a ping that tests the connection, then the final deadline.
asio::awaitable<std::expected<std::size_t, IoError>> NaiveStream::read_some(std::span<std::uint8_t> buffer) {
  rt::Clock& clock = client_->clock();
  while (phase_ == Phase::AwaitingReply) {
    const auto next = probe_at_ ? std::min(*probe_at_, deadline_) : deadline_;
    auto won = co_await rt::select(stream_.response(), clock.sleep_until(next));
    if (won.index() == 1) {
      const auto now = clock.now();
      if (probe_at_ && now >= *probe_at_) {
        state_->request_ping(PingRequest{0ns, true});
        // Cleared so that the ping is requested once. Left set, its past time would make the next
        // sleep end at once and the loop spin until the deadline. With a 2 s delay, the waits end
        // at 2 s and then at 8 s.
        probe_at_.reset();
      }
      if (now >= deadline_) {
        // A missing reply is held against the whole connection, not just this stream.
        state_->closed.store(true);
        phase_ = Phase::Failed;
        co_return std::unexpected(IoError::with_text(IoErrorKind::TimedOut, kNoReplyText));
      }
      continue;
    }
    auto& reply = std::get<0>(won);
    if (!reply) {
      phase_ = Phase::Failed;
      co_return std::unexpected(h2_error_to_io(reply.error()));
    }
    if (auto judged = judge_reply(*reply); !judged) {
      phase_ = Phase::Failed;
      co_return std::unexpected(std::move(judged.error()));
    }
  }
  // The real cause was returned by the read that failed; later reads get this general error.
  if (phase_ == Phase::Failed)
    co_return std::unexpected(IoError::with_text(IoErrorKind::ConnectionAborted, kClosedText));
  // The lambda's references stay valid because this coroutine's frame lives until the awaited read
  // is done.
  co_return co_await in_->until<std::size_t>(
      [&](H2ReadHalf& half, const Waker& waker) { return read_padded(*reader_, half, buffer, waker); });
}

// Does not look at `phase_`, so data can leave before the reply has come or been judged.
asio::awaitable<std::expected<std::size_t, IoError>> NaiveStream::write_some(
    std::span<const std::uint8_t> bytes) {
  co_return co_await out_.until<std::size_t>(
      [&](H2WriteHalf& half, const Waker& waker) { return write_padded(writer_, half, bytes, waker); });
}

asio::awaitable<std::expected<void, IoError>> NaiveStream::flush() {
  co_return co_await out_.until<void>(
      [&](H2WriteHalf& half, const Waker& waker) { return flush_padded(writer_, half, waker); });
}

asio::awaitable<std::expected<void, IoError>> NaiveStream::shutdown() {
  // The rest of a started frame must go out before the end of the stream, or the node would see a
  // frame cut short. If the flush fails, the send side is not ended here.
  auto flushed = co_await flush();
  if (!flushed) co_return flushed;
  co_return co_await out_.shutdown();
}

asio::awaitable<EngineResult<std::shared_ptr<NaiveStream>>> open_naive_stream(
    std::shared_ptr<NaiveClient> owner, kuvo_common::TargetHost host, std::uint16_t port) {
  NaiveClient* client = owner.get();
  co_await client->pool().check();
  // Checked before a connection is taken, so a bad address does not use up a slot's connection.
  const auto authority = connect_authority(host, port);
  if (!authority)
    co_return std::unexpected(
        EngineError::protocol(fmt::format("naive: негодный адрес {}:{}", host.to_string(), port)));

  std::optional<EngineError> kept;
  std::size_t slot = 0;
  for (std::size_t attempt = 0; attempt < kAttempts; ++attempt) {
    // No co_await inside a conditional expression here: GCC 12 destroys the temporaries of
    // a branch it never ran (a copied state left one reference short, then freed in use).
    auto picking = attempt == 0 ? client->pool().take() : client->pool().take_on_slot(slot);
    auto picked = co_await std::move(picking);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    slot = picked->slot;
    // Only a reused connection with an unanswered probe is held back; a stamp of 0 means none is
    // pending.
    if (picked->pooled && picked->conn.state->probe_requested_ms.load() != 0) {
      std::shared_ptr<NaiveConnState> probed = picked->conn.state;
      const bool usable = co_await probe_outcome(client, std::move(probed));
      if (!usable) {
        // This replacement does not count as an attempt, so the loop can still retry if the new
        // connection takes no stream.
        picked = co_await client->pool().take_on_slot(slot);
        if (!picked) co_return std::unexpected(std::move(picked.error()));
      }
    }
    NaiveConnection conn = std::move(picked->conn);

    std::optional<EngineError> failure = co_await wait_ready(client->clock(), conn.sender);
    if (!failure) {
      // Read once, so that the request header and the stream's writer agree even if another reply
      // changes the hint meanwhile.
      const bool type2 = client->pool().hints().padding_type2.load();
      H2Request request{"CONNECT",
                        *authority,
                        std::nullopt,
                        {{"padding", padding_header_value(xorshift64star_draw(client->random_state()))},
                         {"proxy-authorization", client->authorization()},
                         {"padding-accept", "2"}},
                        false};
      if (type2) request.headers.emplace_back("padding-type", "2");
      auto stream = conn.sender.send_request(std::move(request));
      if (stream) {
        // Or-ing the draw with 1 keeps the writer's seed from being zero: a draw of 0 becomes 1,
        // and 6 becomes 7.
        NaiveStream::Opened opened{owner,
                                   std::move(*stream),
                                   conn.state,
                                   type2,
                                   xorshift64star_draw(client->random_state()) | 1,
                                   reply_probe_delay(*conn.state, client->clock().stamp_millis())};
        co_return std::make_shared<NaiveStream>(std::move(opened));
      }
      failure = EngineError::protocol("naive: CONNECT не ушёл: " + h2_error_text(stream.error()));
    }
    // Marked closed before the next attempt asks for the same slot, so that the state shows this
    // connection as finished.
    conn.state->closed.store(true);
    kept = std::move(failure);
  }
  // Each pass that gets this far has stored an error, so `kept` is set; it holds the one from the
  // last attempt.
  co_return std::unexpected(std::move(*kept));
}

}  // namespace kuvo_transport::naive
