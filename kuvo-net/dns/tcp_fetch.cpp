/*
 * Exchanges one DNS message over a byte stream and opens the TCP connection that can serve as that
 * stream. fetch_over_stream works on the DnsStream interface, so the same framing runs over a
 * direct socket or any other implementation. The order is fixed: write the framed query, read the
 * two length bytes, then read exactly that many bytes. Nothing here sets a time limit, so a caller
 * that needs one must impose it.
 */
#include "kuvo-net/dns/tcp_fetch.h"

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/socket/protected_connect.h"
#include "kuvo-net/dns/socket_util.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

namespace {

class TcpStream final : public DnsStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<EngineResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    asio::error_code ec;
    // async_write finishes once all bytes are written or an error occurs; redirect_error puts that
    // error into `ec` instead of throwing it.
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_engine_error(ec));
    co_return EngineResult<void>{};
  }

  asio::awaitable<EngineResult<void>> read_exact(std::span<std::uint8_t> buffer) override {
    asio::error_code ec;
    // Completes only with a full buffer, so a peer that closes early yields the end-of-stream
    // error, not a short read.
    co_await asio::async_read(socket_, asio::buffer(buffer.data(), buffer.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_engine_error(ec));
    co_return EngineResult<void>{};
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

asio::awaitable<EngineResult<Bytes>> fetch_over_stream(DnsStream& stream, ByteView query,
                                                       std::uint16_t expected_id) {
  if (query.size() > kMaxTcpQuery)
    co_return std::unexpected(EngineError::protocol(text::kQueryTooLongForTcp));
  // Prefix and query go out in one write. The length is big-endian: 300 bytes give 0x01, 0x2C.
  Bytes framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto w = co_await stream.write_all(framed); !w) co_return std::unexpected(std::move(w.error()));

  std::uint8_t length[2];
  if (auto r = co_await stream.read_exact(length); !r) co_return std::unexpected(std::move(r.error()));
  const std::size_t n = kuvo_common::load_u16(length);
  // Checked before the body is read, so that the identifier below is taken from a complete header.
  // The 16-bit length also limits the allocation to 65535 bytes.
  if (n < kHeaderLen) co_return std::unexpected(EngineError::protocol(text::kTcpAnswerTooShort));
  Bytes answer(n);
  if (auto r = co_await stream.read_exact(answer); !r) co_return std::unexpected(std::move(r.error()));
  if (message_id(answer) != expected_id)
    co_return std::unexpected(EngineError::protocol(text::kTcpForeignAnswer));
  co_return answer;
}

asio::awaitable<EngineResult<std::unique_ptr<DnsStream>>> connect_resolver_tcp(
    kuvo_common::SocketAddr server) {
  auto socket = co_await kuvo_common::connect_protected(server, nullptr, {});
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The socket moves into the stream, which the caller owns; destroying the stream closes the
  // connection.
  co_return std::make_unique<TcpStream>(std::move(*socket));
}

}  // namespace kuvo_net::dns
