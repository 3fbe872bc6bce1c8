// A UDP-over-TCP client for the relay's loopback test: opens a CONNECT to the pseudo-
// host over plain TCP, then follows commands on stdin, one per line:
//   send HOST PORT HEX   one datagram (HEX may be "-" for an empty one)
//   recv                 prints "HOST PORT HEX" or "error TEXT"
// usage: kuvo_uot_peer PORT VERSION CONNECT DEST_HOST DEST_PORT
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <iostream>
#include <sstream>
#include <string>

#include "kuvo-transport/uot/uot_association.h"
#include "tests/lib/run_coro.h"

namespace {

using kuvo_common::IoError;

// Two lower-case digits for each byte, so 0x0a gives "0a" and the output can be read back in
// pairs.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Takes the digits two at a time: "0aff" gives 0x0a and 0xff. Empty text gives no bytes, and a
// pair that does not start with a hex digit makes stoul throw.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Lets a plain TCP socket stand where the association expects a ByteStream. Errors come back as
// values, since as_tuple hands over the error code instead of throwing.
class TcpStream final : public kuvo_common::runtime::ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // The peer's end of stream is zero bytes read, kept apart from a failure.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
    co_return n;
  }
  // Closes the sending half only, so what the peer still sends can be read.
  asio::awaitable<std::expected<void, IoError>> shutdown() override {
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return std::expected<void, IoError>{};
  }

 private:
  asio::ip::tcp::socket socket_;
};

// The CONNECT and its reply head, read a byte at a time so no frame byte is taken.
bool open_connect(asio::ip::tcp::socket& socket, std::string_view host) {
  const std::string request = fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n", host);
  asio::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string head;
  char c;
  // Stops at the blank line that ends the head. Reading further would swallow the first bytes
  // meant for the association, which reads the same socket next.
  while (!ec && !head.ends_with("\r\n\r\n")) {
    asio::read(socket, asio::buffer(&c, 1), ec);
    head.push_back(c);
  }
  return !ec && head.starts_with("HTTP/1.1 200");
}

}  // namespace

// Exits with 2 on a wrong number of arguments, 1 when the connection or the CONNECT fails, and 0
// once stdin ends. Command errors are printed instead, and the loop goes on.
int main(int argc, char** argv) {
  using namespace kuvo_transport;
  if (argc != 6) {
    std::cerr << "usage: kuvo_uot_peer PORT VERSION CONNECT DEST_HOST DEST_PORT\n";
    return 2;
  }
  const auto version = uot_version_of(static_cast<std::uint32_t>(std::stoul(argv[2])));
  // Made on the context shared by the run_coro calls, so the association's reads and writes are
  // driven by each of them in turn.
  asio::ip::tcp::socket socket(kuvo_test::test_io());
  asio::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoul(argv[1]))}, ec);
  if (ec || !open_connect(socket, uot_host(version))) {
    std::cerr << "CONNECT failed\n";
    return 1;
  }
  // The socket moves into the stream and the stream into the association, which owns the
  // connection from here on.
  UotAssociation uot(std::make_unique<TcpStream>(std::move(socket)), version,
                     std::string_view(argv[3]) == "1", kuvo_common::parse_target_host(argv[4]),
                     static_cast<std::uint16_t>(std::stoul(argv[5])));
  // No UDP length exceeds 65535, so a datagram fits whole. The buffer is reused, so each payload
  // is printed before the next receive.
  std::vector<std::uint8_t> buffer(65535);
  std::string line;
  // Commands run strictly one after another: a `recv` holds up the lines behind it until a
  // datagram or an error comes.
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, host, port, hex;
    // Words that are missing stay empty, which is how a bare `recv` passes through the same
    // parsing.
    words >> command >> host >> port >> hex;
    if (command == "send") {
      auto payload = hex == "-" ? std::vector<std::uint8_t>{} : from_hex(hex);
      auto sent = kuvo_test::run_coro(uot.send_to(kuvo_common::parse_target_host(host),
                                                  static_cast<std::uint16_t>(std::stoul(port)), payload));
      // endl flushes, so whoever drives this program through a pipe sees each reply before sending
      // the next command.
      std::cout << (sent ? "sent" : "error " + kuvo_common::fmt_engine_error(sent.error())) << std::endl;
    } else if (command == "recv") {
      auto got = kuvo_test::run_coro(uot.recv_from(buffer));
      if (!got) {
        std::cout << "error " << kuvo_common::fmt_engine_error(got.error()) << std::endl;
        continue;
      }
      const auto payload = std::span<const std::uint8_t>(buffer).first(got->size);
      std::cout << got->source.to_string() << ' ' << got->port << ' '
                << (payload.empty() ? "-" : to_hex(payload)) << std::endl;
    }
  }
  return 0;
}
