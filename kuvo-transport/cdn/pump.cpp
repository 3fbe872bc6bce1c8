/*
 * Drives one channel from a single coroutine that works in rounds. A round seals at most one
 * record when the shaper asks for it, offers it to the uploader, then moves stream bytes into the
 * session's pending queue, received bytes out to the stream and one node record into the session.
 * If no step made progress, the coroutine sleeps in a select over the same sources and then starts
 * another round. The session is shared, so steps that touch it take its lock inside plain
 * functions, and no lock is held across a co_await.
 */
#include "kuvo-transport/cdn/pump.h"

#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/shaper.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::runtime::ChannelError;
using kuvo_common::runtime::Clock;
using kuvo_common::runtime::Notify;
using kuvo_common::runtime::Permit;
using kuvo_common::runtime::TryRecvError;

constexpr kuvo_common::Logger kPumpLog{kLogTarget};

// A select branch that is switched off: it waits until the select cancels it.
template <class T>
asio::awaitable<T> idle_branch(std::shared_ptr<Notify> never) {
  co_await never->notified();
  // T{} only satisfies the return type: the pump never notifies `never_`, so this branch cannot
  // win the select.
  if constexpr (!std::is_void_v<T>) co_return T{};
}

// With no record waiting for room, the room branch watches for the uploader's going.
asio::awaitable<std::optional<Permit<SharedRecord>>> uploader_gone(UploadSender& to_uploader) {
  // Gives the same empty result as reserve() on a closed queue, so wait() handles both in one
  // case.
  co_await to_uploader.closed();
  co_return std::nullopt;
}

enum class Outcome { Going, UploaderGone };

class Pump {
 public:
  Pump(std::unique_ptr<PipeEnd> pipe, std::shared_ptr<SharedSession> session, UploadSender to_uploader,
       DownloadReceiver from_downloader, Clock& clock)
      : pipe_(std::move(pipe)),
        session_(std::move(session)),
        to_uploader_(std::move(to_uploader)),
        from_downloader_(std::move(from_downloader)),
        clock_(clock),
        chunk_(kUpstreamChunk) {}

  asio::awaitable<EngineResult<void>> run() {
    while (true) {
      // Each round serves every source that is ready without waiting, one step each, so
      // that none starves the others; the shaper decides again after each round.
      bool progressed = false;
      std::optional<Clock::Instant> wake;
      if (auto sealed = decide(wake); !sealed) co_return std::unexpected(sealed.error());
      auto outcome = hand_over(progressed);
      if (outcome == Outcome::UploaderGone) co_return EngineResult<void>{};
      // An upload that could not be delivered closed the queue: the channel is dead
      // now, not only when the next record would have left (up to a cover interval).
      if (to_uploader_.is_closed()) co_return EngineResult<void>{};
      // The naive connection dropped its stream: nobody is left to serve, and that is
      // how a channel normally ends from the engine's side.
      if (pipe_->peer_gone()) co_return EngineResult<void>{};
      if (auto read = read_upstream(progressed); !read) co_return read;
      if (auto written = write_downstream(progressed); !written) co_return written;
      if (auto taken = take_node_record(progressed); !taken) co_return taken;
      if (finished()) {
        // Only this way out ends the stream cleanly; the others drop the pipe without calling
        // close_sending().
        pipe_->close_sending();
        co_return EngineResult<void>{};
      }
      // A round that moved something runs again at once, because a source may hold more than its
      // one step took.
      if (progressed) continue;
      auto waited = co_await wait(wake);
      if (!waited) co_return waited;
    }
  }

 private:
  // Step A: seals the record the shaper asks for, unless one still waits for room.
  EngineResult<void> decide(std::optional<Clock::Instant>& wake) {
    // While a record waits, `wake` stays empty and no timer is armed: the room branch of wait()
    // resumes the pump. Sealing another here would overwrite the first.
    if (outgoing_) return {};
    std::lock_guard lock(session_->lock);
    CdnSession& s = session_->state;
    const auto now = clock_.now();
    const SendDecision decision = decide_send(s, now);
    if (!decision.seal_padding) {
      wake = decision.wake_at;
      return {};
    }
    auto record = seal_record(s, *decision.seal_padding, now);
    if (!record) return std::unexpected(record.error());
    outgoing_ = std::move(*record);
    return {};
  }

  Outcome hand_over(bool& progressed) {
    if (!outgoing_) return Outcome::Going;
    auto sent = to_uploader_.try_send(std::move(*outgoing_));
    if (sent) {
      outgoing_.reset();
      progressed = true;
      return Outcome::Going;
    }
    if (sent.error().kind == ChannelError::Closed) return Outcome::UploaderGone;
    // A full queue gives the record back inside the error. It has to return to `outgoing_`, whose
    // content was moved away above, or the sealed record would be lost.
    outgoing_ = std::move(sent.error().value);
    return Outcome::Going;
  }

  // Reading pauses once pending holds a full chunk, leaving further bytes in the pipe. The test
  // comes before the read, so with 245759 bytes pending another 245760 may still come in, 491519
  // in all.
  bool wants_upstream() {
    if (!upstream_open_) return false;
    std::lock_guard lock(session_->lock);
    return session_->state.pending.size() < kUpstreamChunk;
  }

  EngineResult<void> read_upstream(bool& progressed) {
    if (!wants_upstream()) return {};
    auto read = pipe_->try_read(chunk_);
    // An empty outer result means nothing is ready, which is no error. A read of 0 bytes, below,
    // is the stream's end and turns reading off for good.
    if (!read) return {};
    if (!*read) return std::unexpected(EngineError::io(read->error()));
    progressed = true;
    if (**read == 0) {
      upstream_open_ = false;
      return {};
    }
    std::lock_guard lock(session_->lock);
    CdnSession& s = session_->state;
    s.pending.append(std::span(chunk_).first(**read));
    s.left += **read;
    // Set only when unset, so bytes that join a waiting queue do not restart its time.
    if (!s.waiting_since) s.waiting_since = clock_.now();
    return {};
  }

  bool has_received() {
    std::lock_guard lock(session_->lock);
    return !session_->state.received.empty();
  }

  EngineResult<void> write_downstream(bool& progressed) {
    // The lock covers the write too, because view() points into a queue that other holders of the
    // session could change. A partial write consumes only what was taken: of 1000 bytes, 600
    // written leave 400 for a later round.
    std::lock_guard lock(session_->lock);
    ByteQueue& received = session_->state.received;
    if (received.empty()) return {};
    auto written = pipe_->try_write(received.view());
    if (!written) return {};
    if (!*written) return std::unexpected(EngineError::io(written->error()));
    received.consume(**written);
    progressed = true;
    return {};
  }

  EngineResult<void> take_node_record(bool& progressed) {
    // A node record is taken only after the stream has accepted all earlier bytes. A slow reader
    // thus leaves records in the bounded download queue instead of growing `received`.
    if (!downstream_open_ || has_received()) return {};
    auto record = from_downloader_.try_recv();
    if (!record) {
      // Closing only switches this source off. If it stayed on, recv() in wait() would return at
      // once every time and the loop would spin.
      if (record.error() == TryRecvError::Closed) downstream_open_ = false;
      return {};
    }
    progressed = true;
    return deliver(std::move(*record));
  }

  EngineResult<void> deliver(std::vector<std::uint8_t> record) {
    std::lock_guard lock(session_->lock);
    return receive_record(session_->state, std::move(record));
  }

  // An empty pending queue is not enough: a record may still wait for room or for its
  // acknowledgement, and node bytes may still wait for the stream.
  bool finished() {
    if (upstream_open_ || outgoing_) return false;
    std::lock_guard lock(session_->lock);
    const CdnSession& s = session_->state;
    return s.pending.empty() && s.in_flight == 0 && s.received.empty();
  }

  // Nothing was ready: waits for the first source that may have something.
  asio::awaitable<EngineResult<void>> wait(std::optional<Clock::Instant> wake) {
    using RoomResult = std::optional<Permit<SharedRecord>>;
    using RecordResult = std::optional<std::vector<std::uint8_t>>;
    const bool receiving = downstream_open_ && !has_received();
    // Each branch is armed under the condition its step in run() tests. Watching readable() while
    // pending is full, for example, would win at once although read_upstream() then takes nothing,
    // and the loop would spin.
    auto room = outgoing_ ? to_uploader_.reserve() : uploader_gone(to_uploader_);
    auto upstream = wants_upstream() ? pipe_->readable() : idle_branch<void>(never_);
    auto downstream = has_received() ? pipe_->writable() : idle_branch<void>(never_);
    auto node = receiving ? from_downloader_.recv() : idle_branch<RecordResult>(never_);
    auto timer = wake ? clock_.sleep_until(*wake) : idle_branch<void>(never_);
    auto won = co_await kuvo_common::runtime::select(
        std::move(room), std::move(upstream), std::move(downstream), std::move(node), std::move(timer));
    // Readable, writable and timer wins need no work here, since the next round does it. A permit
    // or a node record is already taken out of its queue by the wait, so it must be used now.
    switch (won.index()) {
      case 0: {
        RoomResult& permit = std::get<0>(won);
        if (permit) {
          std::move(*permit).send(std::move(*outgoing_));
          outgoing_.reset();
        }
        // A closed queue ends the pump at the top of the next round.
        break;
      }
      case 3: {
        RecordResult& record = std::get<3>(won);
        if (!record) {
          downstream_open_ = false;
          break;
        }
        co_return deliver(std::move(*record));
      }
      default: break;
    }
    co_return EngineResult<void>{};
  }

  std::unique_ptr<PipeEnd> pipe_;
  std::shared_ptr<SharedSession> session_;
  UploadSender to_uploader_;
  DownloadReceiver from_downloader_;
  Clock& clock_;
  std::vector<std::uint8_t> chunk_;
  // At most one sealed record. Nothing is sealed behind it, so records enter the upload queue in
  // the order they were sealed.
  std::optional<SharedRecord> outgoing_;
  bool upstream_open_ = true;
  bool downstream_open_ = true;
  std::shared_ptr<Notify> never_ = std::make_shared<Notify>();
};

}  // namespace

// The owners are taken by value and the Pump lives in this coroutine's frame, so the references
// wait() hands to its branches stay valid until run() ends.
asio::awaitable<EngineResult<void>> cdn_pump(std::unique_ptr<PipeEnd> pipe,
                                             std::shared_ptr<SharedSession> session, UploadSender to_uploader,
                                             DownloadReceiver from_downloader, Clock& clock) {
  Pump pump(std::move(pipe), std::move(session), std::move(to_uploader), std::move(from_downloader), clock);
  auto result = co_await pump.run();
  if (!result) kPumpLog.info(fmt::runtime(kTextPumpStopped), result.error());
  co_return result;
}

}  // namespace kuvo_transport::cdn
