/*
 * Hands one answer from the worker's thread to the blocked requester through a shared slot.
 * Sending or closing empties the sender's pointer, so whatever that end does later has no effect.
 */
#include "core/src/vpn/order_reply.h"

namespace kuvocore {

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The channel held so far is closed first, or a requester waiting on it would block forever.
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void ReplySender::send(OrderReply reply) {
  if (!slot_) return;
  {
    const std::lock_guard hold(slot_->lock);
    slot_->reply = std::move(reply);
    slot_->closed = true;
  }
  slot_->signal.notify_all();
  slot_.reset();
}

void ReplySender::close() {
  if (!slot_) return;
  {
    const std::lock_guard hold(slot_->lock);
    slot_->closed = true;
  }
  slot_->signal.notify_all();
  slot_.reset();
}

OrderReply ReplyReceiver::wait() {
  std::unique_lock hold(slot_->lock);
  slot_->signal.wait(hold, [this] { return slot_->closed; });
  if (slot_->reply) return *slot_->reply;
  return OrderSuperseded{};
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

}  // namespace kuvocore
