// quic-udp-client: our QUIC Endpoint as a client program for the real-UDP tests, one
// job per run, its findings as "name value" lines and exit 0 when they hold:
//   quic-udp-client echo  HOST PORT CA BYTES   BYTES up and echoed back down, sha256 compared
//   quic-udp-client churn HOST PORT CA COUNT   COUNT connections one after another, each
//                                              on its own socket; open descriptors compared
//   quic-udp-client get   HOST PORT CA BYTES   HTTP/3 GET of /BYTES, the body's bytes counted
//                                              and hashed, the key updates it went through
//   quic-udp-client h3    HOST PORT CA IDLE_MS ALPN h3, the server's control stream read
//                                              to its first frame, our close with code 0;
//                                              then a second connection left to its idle
//                                              timeout of IDLE_MS
// CA is the PEM certificate the server's chain ends in; the server name is "localhost".
// A sixth argument RATE (bytes per second) sends with the hysteria2 rate controller at
// that rate instead of the default controller.
#include <openssl/pem.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/core.h>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-common/varint.h"
#include "kuvo-quic/client.h"
#include "kuvo-quic/driver/endpoint.h"
#include "kuvo-quic/driver/plain_udp_socket.h"
#include "kuvo-quic/driver/tests/h3_request.h"
#include "kuvo-transport/hysteria2/brutal_controller.h"
#include "tests/quic_peer/sha256.h"

namespace {

using namespace kuvo_quic;
using namespace std::chrono_literals;
using asio::ip::udp;

constexpr auto kBound = 100s;  // the whole run, well inside the test's limit

struct Target {
  udp::endpoint server;
  std::string ca_pem;
  TransportSettings settings = {};
};

struct OpenedSession {
  std::shared_ptr<QuicClientConfig> config;
  std::unique_ptr<Session> session;
  ConnectionIds ids;
};

std::expected<OpenedSession, std::string> open_session(const Target& target, std::mt19937_64& random,
                                                       const TransportSettings& settings) {
  bssl::UniquePtr<X509_STORE> roots(X509_STORE_new());
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(target.ca_pem.data(), static_cast<int>(target.ca_pem.size())));
  bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert || X509_STORE_add_cert(roots.get(), cert.get()) != 1)
    return std::unexpected("the CA does not load");
  auto config = make_client_config(roots.get(), false);
  if (!config) return std::unexpected(config.error().text);
  auto random_id = [&] {
    std::array<std::uint8_t, 8> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return *ConnectionId::from(bytes);
  };
  OpenedSession out;
  out.ids = ConnectionIds{random_id(), random_id()};
  auto session =
      (*config)->open_session(kQuicV1, "localhost", client_transport_parameters(settings, out.ids.source));
  if (!session) return std::unexpected(session.error().text());
  out.config = std::move(*config);
  out.session = std::move(*session);
  return out;
}

std::shared_ptr<Endpoint> open_endpoint(asio::io_context& io) {
  udp::socket socket(io);
  if (kuvo_common::open_socket(socket, udp::v4())) return nullptr;
  asio::error_code error;
  socket.bind(udp::endpoint(udp::v4(), 0), error);
  if (error) return nullptr;
  return Endpoint::start(io.get_executor(), std::make_unique<PlainUdpSocket>(std::move(socket)));
}

// Runs `body` until it ends or the run's bound passes; false on the bound.
bool run_bounded(asio::io_context& io, asio::awaitable<int> body, int& code) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, int result) {
    code = error ? 1 : result;
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  return done;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

asio::awaitable<std::expected<std::shared_ptr<EndpointConnection>, std::string>> connect(
    Endpoint& endpoint, const Target& target, std::mt19937_64& random,
    const TransportSettings& settings = {}) {
  auto opened = open_session(target, random, settings);
  if (!opened) co_return std::unexpected(opened.error());
  auto connection =
      co_await endpoint.connect(target.server, std::move(opened->session), opened->ids, settings);
  if (!connection) co_return std::unexpected(describe(connection.error()));
  co_return *connection;
}

// An endpoint, a connection on it and its first bidirectional stream.
struct FirstStream {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<EndpointConnection> connection;
  std::uint64_t id = 0;
};

asio::awaitable<std::optional<FirstStream>> open_first_stream(asio::io_context& io, const Target& target,
                                                              std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto endpoint = open_endpoint(io);
  if (!endpoint) co_return std::nullopt;
  auto connection = co_await connect(*endpoint, target, random, target.settings);
  if (!connection) {
    fmt::print("error {}\n", connection.error());
    co_return std::nullopt;
  }
  auto id = co_await (*connection)->open_bi();
  if (!id) co_return std::nullopt;
  co_return FirstStream{endpoint, *connection, *id};
}

asio::awaitable<int> echo(asio::io_context& io, const Target& target, std::uint64_t total) {
  auto opened = co_await open_first_stream(io, target, 1);
  if (!opened) co_return 1;
  auto endpoint = opened->endpoint;
  auto c = opened->connection;
  const std::uint64_t id = opened->id;
  std::mt19937_64 random(1);
  // The writer runs on its own, so the echo is read while the upload goes on.
  quic_peer::Sha256 sent_hash;
  kuvo_common::runtime::Notify written;
  bool write_ok = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> chunk(1 << 20);
        std::uint64_t left = total;
        bool ok = true;
        while (ok && left > 0) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(random());
          const auto piece = std::span<const std::uint8_t>(chunk).first(n);
          sent_hash.update(piece);
          ok = (co_await c->write(id, piece)).has_value();
          left -= n;
        }
        if (ok) ok = (co_await c->finish(id)).has_value();
        write_ok = ok;
        written.notify_one();
      },
      asio::detached);
  quic_peer::Sha256 received_hash;
  std::uint64_t received = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto r = co_await c->read(id, buffer);
    if (!r) break;
    received_hash.update(std::span(buffer).first(r->bytes));
    received += r->bytes;
    if (r->fin) break;
  }
  if (!write_ok) co_await written.notified();
  co_await c->close(0, "");
  endpoint->stop();
  fmt::print("sent_bytes {}\nsent_sha256 {}\nreceived_bytes {}\nreceived_sha256 {}\n", total, sent_hash.hex(),
             received, received_hash.hex());
  co_return write_ok&& received == total&& sent_hash.hex() == received_hash.hex() ? 0 : 1;
}

asio::awaitable<void> pause(asio::io_context& io, std::chrono::milliseconds span) {
  asio::steady_timer timer(io, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// One connection on its own endpoint, closed and let go; true when it connected and the
// endpoint went.
asio::awaitable<bool> one_connection(asio::io_context& io, const Target& target, std::mt19937_64& random) {
  auto endpoint = open_endpoint(io);
  if (!endpoint) co_return false;
  bool connected = false;
  {
    auto connection = co_await connect(*endpoint, target, random);
    if (connection) {
      connected = true;
      co_await (*connection)->close(0, "");
    } else {
      fmt::print("error {}\n", connection.error());
    }
  }
  std::weak_ptr<Endpoint> watch = endpoint;
  endpoint->stop();
  endpoint.reset();
  for (int i = 0; i < 200 && !watch.expired(); ++i) co_await pause(io, 10ms);
  co_return connected&& watch.expired();
}

asio::awaitable<int> churn(asio::io_context& io, const Target& target, int count) {
  std::mt19937_64 random(2);
  // The first connection opens what the process keeps for good (the TLS library's random
  // source): counted after it.
  const bool warmed = co_await one_connection(io, target, random);
  if (!warmed) co_return 1;
  const std::size_t before = open_descriptors();
  int done = 0;
  while (done < count) {
    const bool went = co_await one_connection(io, target, random);
    if (!went) break;
    ++done;
  }
  const std::size_t after = open_descriptors();
  fmt::print("connections {}\nfds_before {}\nfds_after {}\n", done, before, after);
  const bool passed = done == count && after <= before;
  co_return passed ? 0 : 1;
}

asio::awaitable<int> get(asio::io_context& io, const Target& target, std::uint64_t size) {
  auto opened = co_await open_first_stream(io, target, 3);
  if (!opened) co_return 1;
  auto endpoint = opened->endpoint;
  auto c = opened->connection;
  const std::uint64_t id = opened->id;
  const auto request = kuvo_quic_test::h3_get_request("localhost", fmt::format("/{}", size));
  const auto written = co_await c->write(id, request);
  if (!written) co_return 1;
  const auto finished = co_await c->finish(id);
  if (!finished) co_return 1;
  quic_peer::Sha256 body_hash;
  kuvo_quic_test::H3ResponseReader response(
      [&](std::span<const std::uint8_t> bytes) { body_hash.update(bytes); });
  bool ended = false;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto r = co_await c->read(id, buffer);
    if (!r) {
      fmt::print("error reading the response: {}\n", static_cast<int>(r.error().kind));
      break;
    }
    response.feed(std::span(buffer).first(r->bytes));
    if (r->fin) {
      ended = true;
      break;
    }
  }
  // Read before the close: a closed connection's count is gone.
  const auto key_updates = co_await c->key_updates();
  co_await c->close(0, "");
  endpoint->stop();
  fmt::print("status {}\nbody_bytes {}\nbody_sha256 {}\nkey_updates {}\n", response.status().value_or(0),
             response.body_bytes(), body_hash.hex(), key_updates);
  co_return ended&& response.status() == 200 && response.body_bytes() == size ? 0 : 1;
}

// The server's control stream (id 3) up to its first whole frame; what came, however
// little, when it stops short.
asio::awaitable<std::vector<std::uint8_t>> control_stream_start(asio::io_context& io, EndpointConnection& c) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(4096);
  auto whole = [&] {
    // The type byte, then a frame's type, length and body.
    if (got.size() < 2) return false;
    const auto rest = std::span<const std::uint8_t>(got).subspan(1);
    auto type = kuvo_common::decode_varint(rest);
    if (!type) return false;
    auto length = kuvo_common::decode_varint(rest.subspan(type->length));
    return length && rest.size() - type->length - length->length >= length->value;
  };
  for (int tries = 0; tries < 500 && !whole(); ++tries) {
    auto r = co_await c.read(3, buffer);
    if (!r && r.error().kind != StreamErrorKind::UnknownStream) break;
    // Not opened yet, or nothing more: the read does not wait on a stream it does not know.
    if (!r || r->bytes == 0) {
      co_await pause(io, 10ms);
      continue;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
  }
  co_return got;
}

std::string_view kind_name(CloseKind kind) {
  switch (kind) {
    case CloseKind::Transport: return "transport";
    case CloseKind::Application: return "application";
    case CloseKind::IdleTimeout: return "idle";
    case CloseKind::StatelessReset: return "reset";
    case CloseKind::VersionNegotiation: return "version";
  }
  return "?";
}

asio::awaitable<int> h3_lifetime(asio::io_context& io, const Target& target, std::chrono::milliseconds idle) {
  std::mt19937_64 random(4);
  auto endpoint = open_endpoint(io);
  if (!endpoint) co_return 1;
  TransportSettings settings;
  settings.read_peer_uni_streams = true;
  auto first = co_await connect(*endpoint, target, random, settings);
  if (!first) {
    fmt::print("error {}\n", first.error());
    co_return 1;
  }
  const auto alpn = co_await (*first)->alpn();
  const std::string protocol = alpn ? std::string(alpn->begin(), alpn->end()) : "";
  const auto control = co_await control_stream_start(io, **first);
  const bool alive = !(co_await (*first)->close_reason());
  co_await (*first)->close(0, "");
  const auto closed = co_await (*first)->close_reason();
  fmt::print("alpn {}\ncontrol_bytes {}\ncontrol_first_byte {}\ncontrol_first_frame {}\n", protocol,
             control.size(), control.empty() ? -1 : control[0], control.size() < 2 ? -1 : control[1]);
  fmt::print("alive_until_close {}\nclose_kind {}\nclose_code {}\nclose_by_peer {}\n", alive,
             closed ? kind_name(closed->kind) : "none", closed ? closed->code : 0, closed && closed->by_peer);
  first->reset();

  settings.idle_timeout = idle;
  settings.keep_alive = 0ms;
  auto second = co_await connect(*endpoint, target, random, settings);
  if (!second) {
    fmt::print("error {}\n", second.error());
    co_return 1;
  }
  std::optional<CloseReason> idled;
  for (int i = 0; i < 1000 && !idled; ++i) {
    co_await pause(io, 20ms);
    idled = co_await (*second)->close_reason();
  }
  fmt::print("idle_close_kind {}\n", idled ? kind_name(idled->kind) : "none");
  second->reset();
  endpoint->stop();
  const bool clean_close =
      closed && closed->kind == CloseKind::Application && closed->code == 0 && !closed->by_peer;
  // The control stream opens with its type 0x00 and SETTINGS (0x04) first.
  const bool control_ok = control.size() >= 2 && control[0] == 0x00 && control[1] == 0x04;
  co_return protocol == "h3" && control_ok&& alive&& clean_close&& idled &&
          idled->kind == CloseKind::IdleTimeout
      ? 0
      : 1;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  fmt::print(stderr, "usage: quic-udp-client echo|churn|get|h3 HOST PORT CA COUNT [RATE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return usage();
  const std::string mode = argv[1];
  asio::error_code error;
  const auto address = asio::ip::make_address(argv[2], error);
  const auto port = number(argv[3]);
  const auto count = number(argv[5]);
  if (error || !port || *port > 0xffff || !count) return usage();
  std::ifstream ca_file(argv[4]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  Target target{udp::endpoint(address, static_cast<std::uint16_t>(*port)), ca.str()};
  if (argc == 7) {
    const auto rate = number(argv[6]);
    if (!rate) return usage();
    target.settings.congestion_controller =
        std::make_shared<kuvo_transport::hysteria2::BrutalControllerFactory>(*rate);
  }
  asio::io_context io;
  int code = 1;
  bool ended = false;
  if (mode == "echo") {
    ended = run_bounded(io, echo(io, target, *count), code);
  } else if (mode == "h3") {
    ended = run_bounded(io, h3_lifetime(io, target, std::chrono::milliseconds(*count)), code);
  } else if (mode == "get") {
    ended = run_bounded(io, get(io, target, *count), code);
  } else if (mode == "churn") {
    ended = run_bounded(io, churn(io, target, static_cast<int>(*count)), code);
  } else {
    return usage();
  }
  if (!ended) fmt::print("error the run's bound passed\n");
  return ended ? code : 1;
}
