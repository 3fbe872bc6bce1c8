/*
 * Writes the request that opens a TCP stream to a target and parses the node's answer as a state
 * machine that keeps its place between calls. feed() hands each step the unread bytes: both
 * lengths gather in field_, after_length() checks them and sets remaining_, and message_done() and
 * padding_done() move on to the next state. field_ is shared by the lengths and the message text,
 * so it must be empty before each of them starts. Errors found in the reply go through fail(), and
 * nothing leaves the Failed state.
 */
#include "kuvo-transport/hysteria2/tcp_reply.h"

#include <fmt/format.h>

#include <algorithm>

#include "kuvo-common/unicode_case.h"
#include "kuvo-common/varint.h"
#include "kuvo-transport/hysteria2/padding.h"

namespace kuvo_transport::hysteria2 {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace {

// The request type 0x401, always in its 2-byte form.
constexpr std::uint8_t kTcpRequestTypeHigh = 0x44;
// The top bits 01 of 0x44 announce a two-byte varint; the other 14 bits hold 0x04 and 0x01, that
// is 0x401.
constexpr std::uint8_t kTcpRequestTypeLow = 0x01;
constexpr std::size_t kRequestPaddingLow = 64;
constexpr std::size_t kRequestPaddingHigh = 512;

}  // namespace

std::vector<std::uint8_t> tcp_request(std::string_view address) {
  const std::string padding = random_padding(kRequestPaddingLow, kRequestPaddingHigh);
  std::vector<std::uint8_t> out;
  // Sixteen spare bytes are enough: 2 for the type, at most 8 for the address length and 2 for a
  // padding length of 64 to 511, so 12.
  out.reserve(address.size() + padding.size() + 16);
  out.push_back(kTcpRequestTypeHigh);
  out.push_back(kTcpRequestTypeLow);
  kuvo_common::put_varint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  kuvo_common::put_varint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

IoError TcpReply::fail(IoError error) {
  state_ = ReplyState::Failed;
  field_.clear();
  return error;
}

// Does not check state_, so call it only while the reply is incomplete; in Relay it would still
// switch to Failed.
IoError TcpReply::ended_early() {
  return fail(IoError::with_text(IoErrorKind::UnexpectedEof, "hysteria2: нода закрыла поток без ответа"));
}

std::expected<std::size_t, IoError> TcpReply::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    const auto rest = bytes.subspan(used);
    switch (state_) {
      case ReplyState::Status:
        // A nonzero status is a refusal, but message_done() acts on it, because the message holds
        // the reason.
        accepted_ = rest[0] == 0;
        ++used;
        state_ = ReplyState::MessageLength;
        break;
      case ReplyState::MessageLength:
      case ReplyState::PaddingLength: {
        if (field_.empty()) field_.reserve(8);
        field_.push_back(rest[0]);
        ++used;
        // The top two bits of the first byte give the size of the varint: 0x44 >> 6 is 1, so 1 <<
        // 1 = 2 bytes in total.
        const std::size_t length = std::size_t{1} << (field_[0] >> 6);
        if (field_.size() < length) break;
        auto done = after_length();
        if (!done) return std::unexpected(std::move(done.error()));
        break;
      }
      case ReplyState::Message: {
        const std::size_t take = std::min<std::size_t>(remaining_, rest.size());
        field_.insert(field_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          auto done = message_done();
          if (!done) return std::unexpected(std::move(done.error()));
        }
        break;
      }
      case ReplyState::Padding: {
        const std::size_t take = std::min<std::size_t>(remaining_, rest.size());
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) padding_done();
        break;
      }
      case ReplyState::Relay: return used;
      case ReplyState::Failed:
        return std::unexpected(IoError::with_text(IoErrorKind::ConnectionAborted, "hysteria2: поток закрыт"));
    }
  }
  return used;
}

std::expected<void, IoError> TcpReply::after_length() {
  auto decoded = kuvo_common::decode_varint(field_);
  field_.clear();
  const bool message = state_ == ReplyState::MessageLength;
  const std::uint64_t limit = message ? kMaxReplyMessage : kMaxReplyPadding;
  if (!decoded || decoded->value > limit) {
    return std::unexpected(
        fail(IoError::with_text(IoErrorKind::Other, "hysteria2: негодная длина в ответе")));
  }
  remaining_ = decoded->value;
  state_ = message ? ReplyState::Message : ReplyState::Padding;
  // An empty field has no bytes to wait for, so it must end here and not on the next input: the
  // reply 00 00 00 reaches Relay with its third byte.
  if (remaining_ > 0) return {};
  if (message) return message_done();
  padding_done();
  return {};
}

std::expected<void, IoError> TcpReply::message_done() {
  const std::string text =
      kuvo_common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(field_.data()), field_.size()));
  field_.clear();
  const bool restricted = text.starts_with(kRestrictedPrefix);
  const std::string_view rest = restricted ? std::string_view(text).substr(kRestrictedPrefix.size()) : "";
  if (!accepted_) {
    if (restricted) {
      kuvo_common::set_restriction(kuvo_common::parse_restriction(rest));
      return std::unexpected(fail(IoError::with_text(
          IoErrorKind::PermissionDenied, fmt::format("hysteria2: учётка ограничена ({})", rest))));
    }
    return std::unexpected(fail(IoError::with_text(IoErrorKind::ConnectionRefused,
                                                   fmt::format("hysteria2: нода отказала: {}", text))));
  }
  restriction_ = restricted ? kuvo_common::parse_restriction(rest) : kuvo_common::kRestrictionNone;
  state_ = ReplyState::PaddingLength;
  return {};
}

// Publishes kRestrictionNone too, so an accepted reply without the prefix clears an earlier
// restriction.
void TcpReply::padding_done() {
  kuvo_common::set_restriction(restriction_);
  state_ = ReplyState::Relay;
}

}  // namespace kuvo_transport::hysteria2
