/*
 * Adapts a connected asio TCP socket to the ByteStream interface, so that code written for that
 * interface can run over a real socket. Reads and writes are single partial operations: each may
 * move fewer bytes than asked, and the caller loops. Socket errors are captured in an error_code
 * and returned as IoError values instead of being thrown.
 */
#pragma once
// A plain TCP socket as a byte stream, for running the HTTP/2 connection against a
// scripted server on loopback.
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "kuvo-common/runtime/byte_stream.h"

namespace kuvo_transport::testing {

class TcpByteStream final : public kuvo_common::runtime::ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // The peer's orderly close is reported as 0 bytes, not as an error, so this test has to come
    // before the general one.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(kuvo_common::IoError::from_errno(ec.value()));
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(kuvo_common::IoError::from_errno(ec.value()));
    co_return n;
  }
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
    std::error_code ec;
    // Only the sending direction closes, so reads can go on. The error code is ignored, and the
    // caller gets success either way.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return std::expected<void, kuvo_common::IoError>{};
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace kuvo_transport::testing
