/*
 * Moves body bytes between a stream's users and its shared record, under the core's lock and
 * without calling nghttp2. The receive side takes queued chunks and returns credit; the send side
 * appends to the record's output and kicks the write loop, which resumes the body. Both ports hold
 * the lease, so the stream is not dropped while either is alive.
 */
#include "kuvo-transport/h2/h2_ports.h"

namespace kuvo_transport::h2_detail {

namespace {

class RecvPort final : public H2RecvPort {
 public:
  RecvPort(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec, std::shared_ptr<void> lease)
      : core_(std::move(core)), rec_(std::move(rec)), lease_(std::move(lease)) {}

  std::optional<Event> poll_data(const Waker& waker) override {
    std::lock_guard lock(core_->mutex);
    StreamRec& rec = *rec_;
    // Queued chunks go out before the end or an error, so a reader gets what arrived ahead of a
    // reset.
    if (!rec.chunks.empty()) {
      auto chunk = std::move(rec.chunks.front());
      rec.chunks.pop_front();
      return Event(std::move(chunk));
    }
    if (rec.eof) return Event(EndOfStream{});
    if (rec.error) return Event(*rec.error);
    // The record has one slot: a later poll replaces the waker of an earlier one.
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

  // Queues the payload whole, even beyond capacity(); staying within it is up to the caller.
  std::expected<void, H2Error> send_data(std::vector<std::uint8_t> payload, bool end_stream) override {
    std::lock_guard lock(core_->mutex);
    StreamRec& rec = *rec_;
    if (rec.send_closed || rec.end_queued) {
      return std::unexpected(rec.error.value_or(H2Error::user("stream closed")));
    }
    rec.out.insert(rec.out.end(), payload.begin(), payload.end());
    rec.end_queued = end_stream;
    // A body deferred for lack of bytes stays parked until it is resumed. This is set for an empty
    // payload too, so that a bare end of stream still leaves.
    rec.needs_resume = true;
    core_->kick.notify_one();
    return {};
  }

 private:
  std::size_t capacity_locked() const {
    if (rec_->send_closed || rec_->end_queued) return 0;
    // With a window of 65535, a max_send_buffer of 16384 and 10000 bytes buffered, 6384 remain.
    // The window can shrink below what is buffered; the comparison then gives 0 where the unsigned
    // subtraction would wrap.
    const std::size_t limit = std::min<std::size_t>(rec_->window, core_->settings.max_send_buffer);
    return limit > rec_->buffered() ? limit - rec_->buffered() : 0;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamRec> rec_;
  std::shared_ptr<void> lease_;
};

}  // namespace

std::shared_ptr<H2RecvPort> make_recv_port(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec,
                                           std::shared_ptr<void> lease) {
  return std::make_shared<RecvPort>(std::move(core), std::move(rec), std::move(lease));
}

std::shared_ptr<H2SendPort> make_send_port(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec,
                                           std::shared_ptr<void> lease) {
  return std::make_shared<SendPort>(std::move(core), std::move(rec), std::move(lease));
}

}  // namespace kuvo_transport::h2_detail
