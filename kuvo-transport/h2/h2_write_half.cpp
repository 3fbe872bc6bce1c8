/*
 * Sends bytes as DATA no larger than the current send capacity, and waits for a capacity change
 * when there is none. A write may take only part of its input, so the caller passes the rest
 * again.
 */
#include "kuvo-transport/h2/h2_write_half.h"

#include <algorithm>

namespace kuvo_transport {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

Poll<std::size_t> H2WriteHalf::send(std::span<const std::uint8_t> bytes) {
  auto sent = send_->send_data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false);
  if (!sent) return std::unexpected(h2_error_to_io(sent.error()));
  return bytes.size();
}

Poll<std::size_t> H2WriteHalf::poll_write(std::span<const std::uint8_t> bytes, const Waker& waker) {
  if (shut_) return std::unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
  // Offered 40000 bytes with a capacity of 5000, n is 16384 and 5000 are taken.
  const std::size_t n = std::min(bytes.size(), kH2MaxWrite);
  if (n == 0) return std::size_t{0};
  for (;;) {
    // Any capacity is worth sending at once.
    if (const std::size_t c = send_->capacity(); c > 0) return send(bytes.first(std::min(n, c)));
    auto change = send_->poll_capacity(waker);
    if (!change) return std::nullopt;
    if (std::holds_alternative<H2SendPort::NotSendable>(*change)) {
      return std::unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
    }
    // A change to 0 goes round again and waits for the next one.
    if (const std::size_t k = std::get<std::size_t>(*change); k > 0) return send(bytes.first(std::min(n, k)));
  }
}

Poll<void> H2WriteHalf::poll_shutdown(const Waker&) {
  if (shut_) return std::expected<void, IoError>{};
  // Set before sending, so a failed end of stream is not tried again and later calls report
  // success.
  shut_ = true;
  auto sent = send_->send_data({}, true);
  if (!sent) return std::unexpected(h2_error_to_io(sent.error()));
  return std::expected<void, IoError>{};
}

}  // namespace kuvo_transport
