/*
 * Opens the connection to the CDN edge and builds the running channel on it. connect_cdn_edge goes
 * through TCP, TLS and the HTTP/2 handshake under time limits, then leaves a detached driver with
 * the connection and returns a sender. open_cdn_channel uses that sender as the slot's first
 * connection, and the same function again for reconnects. run_channel then ties the downloader's
 * life to the pump's. The sender and body classes translate between the channel's plain requests
 * and HTTP/2 streams.
 */
#include "kuvo-transport/cdn/edge_connection.h"

#include <fmt/format.h>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-transport/cdn/cdn_http.h"
#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/channel.h"
#include "kuvo-transport/direct.h"
#include "kuvo-transport/h2/h2_stream_io.h"

namespace kuvo_transport::cdn {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;

namespace {

constexpr kuvo_common::Logger kLog{kLogTarget};
// Applies to the TCP connect alone; TLS and HTTP/2 have a limit of their own.
constexpr std::chrono::seconds kEdgeConnectLimit{8};
// One fixed limit from the TLS step's start, covering the edge's HTTP/2 SETTINGS too: an
// edge that finishes TLS and then goes silent must not hold the slot's connect lock.
constexpr std::chrono::seconds kEdgeHandshakeLimit{8};
// Used in place of whatever port the settings' edge address carries.
constexpr std::uint16_t kEdgePort = 443;

// select-free timeouts need results they can move; sockets and sessions qualify.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  // Adds one optional layer, which is why the callers below dereference twice: once for the
  // timeout, once for this.
  co_return co_await std::move(op);
}

class H2EdgeBody final : public EdgeBody {
 public:
  // reader_ is built from stream_'s port, so stream_ must stay declared before it.
  explicit H2EdgeBody(H2Stream stream) : stream_(std::move(stream)), reader_(stream_.recv_port()) {}

  // At the end of the body read_some gives 0, so the vector shrinks to empty, which is how
  // EdgeBody marks the end.
  asio::awaitable<EngineResult<std::vector<std::uint8_t>>> read(std::size_t max) override {
    std::vector<std::uint8_t> bytes(max);
    auto n = co_await reader_.read_some(bytes);
    if (!n) co_return std::unexpected(EngineError::io(std::move(n.error())));
    bytes.resize(*n);
    co_return bytes;
  }

 private:
  H2Stream stream_;  // dropping it resets a stream still open
  H2StreamReader reader_;
};

// "https://host/path" → host, "/path".
std::pair<std::string, std::string> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

class H2EdgeSender final : public EdgeSender {
 public:
  explicit H2EdgeSender(H2RequestSender sender) : sender_(std::move(sender)) {}

  // Writes the whole body before waiting for the response head. The request is held by value, so
  // the body stays alive across every suspension. On any early return the local stream is dropped
  // with it.
  asio::awaitable<EngineResult<EdgeResponse>> send(EdgeRequest request) override {
    auto [authority, path] = split_url(request.url);
    // Reported as a failure, not waited out: an upload then forgets this connection and retries
    // through the slot.
    if (!sender_.ready()) {
      co_return std::unexpected(
          EngineError::other(fmt::format(fmt::runtime(kTextConnectionBusy), "нет места для нового потока")));
    }
    const bool has_body = request.body != nullptr;
    // The last field says that no body follows. A non-null but empty body counts as a body: the
    // write loop is skipped and shutdown below ends the request.
    auto stream = sender_.send_request(H2Request{std::move(request.method), std::move(authority),
                                                 std::move(path), std::move(request.headers), !has_body});
    if (!stream) co_return std::unexpected(not_sent(h2_error_text(stream.error())));
    if (has_body) {
      H2StreamWriter writer(stream->send_port());
      std::span<const std::uint8_t> rest(*request.body);
      while (!rest.empty()) {
        // May take only part of the data, so the loop moves on by the count actually written.
        auto n = co_await writer.write_some(rest);
        if (!n) co_return std::unexpected(not_sent(n.error().text()));
        rest = rest.subspan(*n);
      }
      auto shut = co_await writer.shutdown();
      if (!shut) co_return std::unexpected(not_sent(shut.error().text()));
    }
    auto head = co_await stream->response();
    if (!head) {
      co_return std::unexpected(
          EngineError::other(fmt::format(fmt::runtime(kTextNoResponse), h2_error_text(head.error()))));
    }
    // The stream moves into the body object, so the response stays open exactly as long as the
    // caller keeps the body.
    co_return EdgeResponse{head->status, std::make_unique<H2EdgeBody>(std::move(*stream))};
  }

 private:
  static EngineError not_sent(std::string why) {
    return EngineError::other(fmt::format(fmt::runtime(kTextGetNotSent), why));
  }
  H2RequestSender sender_;
};

// Waits for the pump alone, as the pump's end is the channel's end. The uploader is detached
// because it stops by itself when its queue closes.
asio::awaitable<void> run_channel(std::shared_ptr<CdnHttp> http, asio::awaitable<EngineResult<void>> pump,
                                  UploadReceiver uploads, DownloadSender downloads) {
  auto pump_task = rt::spawn(http->executor, std::move(pump));
  rt::spawn(http->executor, cdn_uploader(http, std::move(uploads))).detach();
  // Keep this handle in scope until the join below returns; a detached downloader could sit in a
  // long GET after the pump is gone.
  auto downloader = rt::spawn(http->executor, cdn_downloader(http, std::move(downloads)));
  (void)co_await pump_task.join();
  // The downloader may be inside a long GET: it goes with the pump. Uploads still
  // under way run out on their own.
}

}  // namespace

std::shared_ptr<EdgeSender> h2_edge_sender(H2RequestSender sender) {
  return std::make_shared<H2EdgeSender>(std::move(sender));
}

// Owns the connection for its lifetime. An end without an error logs nothing.
asio::awaitable<void> edge_conn_driver(H2Connection connection) {
  if (auto error = co_await connection.ended()) {
    kLog.info(fmt::runtime(kTextEdgeClosed), h2_error_text(*error));
  }
}

// Each step has its own error, so the caller can tell a silent edge from a refused one. Parameters
// are by value because the coroutine may outlive the caller's copies.
asio::awaitable<EngineResult<std::shared_ptr<EdgeSender>>> connect_cdn_edge(CdnChannelSettings settings,
                                                                            EdgeDialer dialer) {
  rt::Clock& clock = *dialer.clock;
  const kuvo_common::SocketAddr edge{settings.edge.ip, kEdgePort};
  // Without a dialer of its own the connect falls back to connect_direct.
  auto connecting = dialer.tcp ? dialer.tcp(edge) : connect_direct(edge);
  auto connected = co_await rt::with_timeout(clock, kEdgeConnectLimit, boxed(std::move(connecting)));
  if (!connected) co_return std::unexpected(EngineError::timeout(kTextConnectSilent));
  auto& socket = **connected;
  if (!socket) {
    const EngineError& e = socket.error();
    // Matched by kind and exact text, so a change to kNotProtectedText's use in the dialer would
    // let the general wording through. Other errors pass unchanged.
    if (e.kind() == EngineErrorKind::Other && e.detail() == kNotProtectedText)
      co_return std::unexpected(EngineError::other(std::string(kTextNotProtected)));
    co_return std::unexpected(e);
  }
  // Taken before TLS starts, so the time TLS uses is deducted from the HTTP/2 step.
  const rt::Clock::Instant handshake_deadline = clock.now() + kEdgeHandshakeLimit;
  auto handshake = dialer.tls(std::move(*socket), settings.host);
  auto tls = co_await rt::with_timeout(clock, kEdgeHandshakeLimit, boxed(std::move(handshake)));
  if (!tls) co_return std::unexpected(EngineError::timeout(kTextTlsSilent));
  auto& session = **tls;
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The channel speaks HTTP/2 only, so another protocol, or none agreed, ends the attempt before a
  // request is sent.
  if (session->alpn != "h2") co_return std::unexpected(EngineError::protocol(std::string(kTextNoH2)));

  auto [connection, sender] =
      H2Connection::start(dialer.executor, std::move(session->stream), edge_h2_settings);
  // If TLS took 3 s, 5 s remain for HTTP/2. The max keeps a passed deadline at zero instead of a
  // negative wait.
  const rt::Clock::Duration left = std::max<rt::Clock::Duration>(handshake_deadline - clock.now(), {});
  auto settling = connection.handshake_done();
  auto settled = co_await rt::with_timeout(clock, left, std::move(settling));
  if (!settled) {
    // A timeout has no H2Error of its own, so one is made to give the same message form as a real
    // handshake failure.
    const H2Error silent =
        H2Error::transport(kuvo_common::IoError::of_kind(kuvo_common::IoErrorKind::TimedOut));
    co_return std::unexpected(
        EngineError::protocol(fmt::format(fmt::runtime(kTextH2Failed), h2_error_text(silent))));
  }
  if (!*settled) {
    co_return std::unexpected(
        EngineError::protocol(fmt::format(fmt::runtime(kTextH2Failed), h2_error_text(settled->error()))));
  }
  // Only a connection that finished its handshake gets a driver; on the earlier returns it is
  // dropped here with its sender.
  rt::spawn(dialer.executor, edge_conn_driver(std::move(connection))).detach();
  co_return h2_edge_sender(std::move(sender));
}

// Returns as soon as the tasks are spawned, without waiting for the node to answer. A later
// failure therefore reaches the caller through the stream, not through this result.
asio::awaitable<EngineResult<std::unique_ptr<rt::ByteStream>>> open_cdn_channel(CdnChannelSettings settings,
                                                                                EdgeDialer dialer) {
  // Connecting first means an unreachable edge fails before a session is drawn.
  auto first = co_await connect_cdn_edge(settings, dialer);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto start = prepare_cdn_channel(settings, draw_session_seed(), *dialer.clock);
  if (!start) co_return std::unexpected(std::move(start.error()));

  // Captures copies, because the slot calls this long after open_cdn_channel has returned. A
  // reconnect replaces only the edge connection; the session and base URL stay.
  EdgeConnect reconnect = [settings, dialer]() { return connect_cdn_edge(settings, dialer); };
  auto http = std::make_shared<CdnHttp>();
  // The same session object the pump holds, so both sides see one state.
  http->session = start->session;
  http->slot = std::make_shared<EdgeSlot>(std::move(reconnect), std::move(*first), settings.header_mode);
  http->base_url = std::move(start->base_url);
  http->clock = dialer.clock;
  http->executor = dialer.executor;
  http->random = http_random;
  rt::spawn(dialer.executor,
            run_channel(http, std::move(start->pump), std::move(start->uploads), std::move(start->downloads)))
      .detach();
  co_return std::move(start->stream);
}

}  // namespace kuvo_transport::cdn
