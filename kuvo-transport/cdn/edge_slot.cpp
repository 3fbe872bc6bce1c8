/*
 * Holds the one edge connection that a channel's requests share and replaces it on demand. Callers
 * lease it with its generation number and hand that number back to forget when a send fails; the
 * next request then reconnects.
 */
#include "kuvo-transport/cdn/edge_slot.h"

namespace kuvo_transport::cdn {

EdgeSlot::EdgeSlot(EdgeConnect connect, std::shared_ptr<EdgeSender> first, bool header_mode)
    : connect_(std::move(connect)), sender_(std::move(first)), header_mode_(header_mode) {
  if (sender_) generation_ = counter_ = 1;
}

std::optional<EdgeSlot::Lease> EdgeSlot::current() const {
  std::lock_guard lock(mutex_);
  if (!sender_) return std::nullopt;
  return Lease{generation_, sender_};
}

asio::awaitable<kuvo_common::EngineResult<EdgeSlot::Lease>> EdgeSlot::sender() {
  if (auto live = current()) co_return std::move(*live);
  // Lets one caller connect at a time; mutex_ guards only the fields and is not held across a
  // co_await.
  auto held = co_await connecting_.lock();
  // Another request may have connected while this one waited for the lock.
  if (auto live = current()) co_return std::move(*live);
  auto made = co_await connect_();
  // The slot stays empty, so the next caller tries again.
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::lock_guard lock(mutex_);
  sender_ = std::move(*made);
  generation_ = ++counter_;
  co_return Lease{generation_, sender_};
}

void EdgeSlot::forget(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // If two uploads fail on generation 1 and the slot has since moved to 2, the late forget(1)
  // changes nothing.
  if (sender_ && generation_ == generation) sender_.reset();
}

}  // namespace kuvo_transport::cdn
