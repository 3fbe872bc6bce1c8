/*
 * Carries one TCP flow over one QUIC stream. open_hysteria2_stream gets a connection, opens a
 * stream and sends the request without waiting for the answer. The first read_some then feeds the
 * answer to the reply parser, keeps flow bytes that arrived behind it, and later reads go straight
 * to the link. Two flags record which halves have ended, and the destructor aborts only the
 * others.
 */
#include "kuvo-transport/hysteria2/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kuvo-common/log.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace {

constexpr kuvo_common::Logger kLog{kHysteria2LogTarget};

// A stream error ends only this flow and maps to a reset; a closed connection maps to an abort.
IoError io_error_of(const hysteria2::LinkError& error) {
  return IoError::with_text(error.kind == hysteria2::LinkErrorKind::Stream ? IoErrorKind::ConnectionReset
                                                                           : IoErrorKind::ConnectionAborted,
                            error.text);
}

}  // namespace

Hysteria2Stream::~Hysteria2Stream() {
  if (!send_ended_ || !receive_ended_) link_->abort(id_, !send_ended_, !receive_ended_);
}

// Hands over as much as fits and keeps the rest for the next call: 100 pending bytes and a 60-byte
// buffer give 60, then 40.
std::size_t Hysteria2Stream::take_pending(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), pending_.size() - pending_at_);
  std::memcpy(buffer.data(), pending_.data() + pending_at_, n);
  pending_at_ += n;
  if (pending_at_ == pending_.size()) {
    pending_.clear();
    pending_at_ = 0;
  }
  return n;
}

asio::awaitable<std::expected<std::size_t, IoError>> Hysteria2Stream::read_some(
    std::span<std::uint8_t> buffer) {
  // Leftover bytes precede anything still on the link, so they must go first or the flow would be
  // reordered.
  if (pending_at_ < pending_.size()) co_return take_pending(buffer);
  using hysteria2::ReplyState;
  while (reply_.state() != ReplyState::Relay && reply_.state() != ReplyState::Failed) {
    chunk_.resize(kReplyChunk);
    auto read = co_await link_->read(id_, chunk_);
    if (!read) co_return std::unexpected(io_error_of(read.error()));
    const auto got = std::span<const std::uint8_t>(chunk_).first(read->bytes);
    auto used = reply_.feed(got);
    if (!used) co_return std::unexpected(std::move(used.error()));
    // Recorded before leftovers are returned, so once they are drained the next read gives 0
    // without asking the link again.
    if (read->fin) receive_ended_ = true;
    if (reply_.state() != ReplyState::Relay) {
      if (read->fin) co_return std::unexpected(reply_.ended_early());
      continue;
    }
    // When the answer ends exactly at the chunk's end nothing is left over; the loop stops and the
    // flow is read below.
    if (*used < got.size()) {
      pending_.assign(got.begin() + static_cast<std::ptrdiff_t>(*used), got.end());
      co_return take_pending(buffer);
    }
  }
  // Once the answer has failed, reads end here without touching the link.
  if (reply_.state() == ReplyState::Failed) {
    co_return std::unexpected(IoError::with_text(IoErrorKind::ConnectionAborted, "hysteria2: поток закрыт"));
  }
  if (receive_ended_ || buffer.empty()) co_return 0;
  auto read = co_await link_->read(id_, buffer);
  if (!read) co_return std::unexpected(io_error_of(read.error()));
  if (read->fin) receive_ended_ = true;
  co_return read->bytes;
}

asio::awaitable<std::expected<std::size_t, IoError>> Hysteria2Stream::write_some(
    std::span<const std::uint8_t> bytes) {
  auto written = co_await link_->write(id_, bytes);
  if (!written) co_return std::unexpected(io_error_of(written.error()));
  // The link's write waits until every byte is taken, so success means the full size.
  co_return bytes.size();
}

asio::awaitable<void> Hysteria2Stream::end_sending() {
  if (send_ended_) co_return;
  // Set before the wait, so a second call returns at once and the destructor does not reset this
  // half.
  send_ended_ = true;
  (void)co_await link_->finish(id_);
}

asio::awaitable<EngineResult<std::shared_ptr<Hysteria2Stream>>> open_hysteria2_stream(
    std::shared_ptr<Hysteria2Client> client, kuvo_common::TargetHost target, std::uint16_t port) {
  std::optional<EngineError> failure;
  for (int attempt = 0; attempt < Hysteria2Stream::kOpenAttempts; ++attempt) {
    auto connection = co_await client->connect();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto id = co_await connection->link->open_bi();
    if (!id) {
      kLog.info("hysteria2: поток не открылся ({}): {}", attempt, id.error().text);
      // Only a failed open is retried, after dropping the connection that refused it; a failed
      // connect or request write returns at once.
      co_await client->drop_connection(connection->link);
      failure = EngineError::other(fmt::format("hysteria2: {}", id.error().text));
      continue;
    }
    // Built before the request is written, so that a failed write destroys it and thereby aborts
    // both halves.
    auto stream = std::make_shared<Hysteria2Stream>(connection->link, *id);
    const auto request = hysteria2::tcp_request(fmt::format("{}:{}", target.to_string(), port));
    auto written = co_await connection->link->write(*id, request);
    if (!written) co_return std::unexpected(EngineError::io(io_error_of(written.error())));
    co_return stream;
  }
  // Reached only after every attempt failed to open a stream, so failure is set and holds the last
  // error.
  co_return std::unexpected(std::move(*failure));
}

}  // namespace kuvo_transport
