#include "kuvo-tls/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "kuvo-tls/tls_stream_state.h"

namespace kuvo_tls {
namespace {

using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

IoError io_error_of(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return IoError::from_errno(ECANCELED);
  if (ec.category() == asio::system_category()) return IoError::from_errno(ec.value());
  return IoError::with_text(IoErrorKind::Other, ec.message());
}

IoError tls_error(int code) {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  std::string text = "TLS: ";
  if (queued != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(queued, buffer.data(), buffer.size());
    text += buffer.data();
  } else {
    text += SSL_error_description(code);
  }
  return IoError::with_text(IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

TlsStream::State::State(bssl::UniquePtr<SSL> ssl_in, asio::ip::tcp::socket socket_in,
                        std::shared_ptr<TransportObserver> observer_in)
    : ssl(std::move(ssl_in)), socket(std::move(socket_in)), observer(std::move(observer_in)) {
  inbound = new_inbound_bio(&read_buffer);
  outbound = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), inbound, outbound);
}

asio::awaitable<std::expected<void, IoError>> TlsStream::State::flush() {
  // A flush already running may be writing this caller's bytes: wait for it, then send
  // whatever it left, so that nobody returns before its own bytes reached the socket.
  auto held = flush_lock.try_lock();
  if (!held) held = co_await flush_lock.lock();
  if (write_failed) co_return std::unexpected(*write_failed);
  while (BIO_pending(outbound) > 0) {
    write_buffer.resize(BIO_pending(outbound));
    const int taken = BIO_read(outbound, write_buffer.data(), static_cast<int>(write_buffer.size()));
    write_buffer.resize(static_cast<std::size_t>(std::max(taken, 0)));
    std::size_t sent = 0;
    while (sent < write_buffer.size()) {
      if (observer) observer->transport_writing();
      auto [ec, n] = co_await socket.async_write_some(
          asio::buffer(write_buffer.data() + sent, write_buffer.size() - sent), kAwait);
      if (ec) {
        // What the library handed over is gone with this buffer: later bytes would only
        // corrupt the stream, so every later flush fails the same way.
        write_failed = io_error_of(ec);
        co_return std::unexpected(*write_failed);
      }
      sent += n;
      if (observer) observer->transport_wrote(n);
    }
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> TlsStream::State::fill() {
  const std::span<std::uint8_t> room = read_buffer.room();
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
  if (ec == asio::error::eof) {
    peer_ended = true;
    read_buffer.ended = true;
    co_return std::expected<void, IoError>{};
  }
  if (ec) co_return std::unexpected(io_error_of(ec));
  if (observer) observer->transport_read(n);
  read_buffer.filled(n);
  co_return std::expected<void, IoError>{};
}

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::~TlsStream() = default;

asio::awaitable<std::expected<std::size_t, IoError>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  State& s = *state_;
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    ERR_clear_error();
    const int got = SSL_read(s.ssl.get(), buffer.data(),
                             static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX)));
    const int code = got > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl.get(), got);
    std::size_t total = got > 0 ? static_cast<std::size_t>(got) : 0;
    // A socket read brings several records at a time: hand over all that are complete,
    // so that the reader above wakes once per socket read, not once per record. What
    // stops this loop (a partial record, an alert, the end) is met again by the next call.
    while (total > 0 && total < buffer.size()) {
      ERR_clear_error();
      const int more = SSL_read(s.ssl.get(), buffer.data() + total,
                                static_cast<int>(std::min<std::size_t>(buffer.size() - total, INT32_MAX)));
      if (more <= 0) {
        ERR_clear_error();
        break;
      }
      total += static_cast<std::size_t>(more);
    }
    // Whatever the library answered (a key update, an alert) goes out first.
    if (auto sent = co_await s.flush(); !sent) co_return std::unexpected(sent.error());
    if (total > 0) co_return total;
    if (code == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (code == SSL_ERROR_WANT_READ && !s.peer_ended) {
      if (auto filled = co_await s.fill(); !filled) co_return std::unexpected(filled.error());
      continue;
    }
    // The socket ended without the peer's close_notify: the data may be cut short.
    if (s.peer_ended) co_return std::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof));
    co_return std::unexpected(tls_error(code));
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> TlsStream::write_some(
    std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (bytes.empty()) co_return std::size_t{0};
  ERR_clear_error();
  const int taken =
      SSL_write(s.ssl.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
  const int code = taken > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl.get(), taken);
  if (auto sent = co_await s.flush(); !sent) co_return std::unexpected(sent.error());
  if (taken > 0) co_return static_cast<std::size_t>(taken);
  co_return std::unexpected(tls_error(code));
}

asio::awaitable<std::expected<void, IoError>> TlsStream::shutdown() {
  State& s = *state_;
  ERR_clear_error();
  (void)SSL_shutdown(s.ssl.get());
  if (auto sent = co_await s.flush(); !sent) co_return std::unexpected(sent.error());
  asio::error_code ec;
  s.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(io_error_of(ec));
  co_return std::expected<void, IoError>{};
}

std::string TlsStream::alpn() const {
  const std::uint8_t* name = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(state_->ssl.get(), &name, &length);
  return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

bool TlsStream::resumed() const { return SSL_session_reused(state_->ssl.get()) == 1; }

}  // namespace kuvo_tls
