#pragma once
// An HTTP/2 client connection on nghttp2 over any byte stream. One task, on one strand,
// owns the session and the transport: it reads, feeds the session, and writes what the
// session has to send. Streams, the request sender and the driver never call nghttp2;
// they leave requests in the connection's state (under its lock) and wake that task.
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-transport/h2/driven_connection.h"
#include "kuvo-transport/h2/h2_settings.h"
#include "kuvo-transport/h2/h2_stream_port.h"

namespace kuvo_transport {

namespace h2_detail {
struct Core;
struct StreamRec;
}  // namespace h2_detail

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  std::string method;
  std::string authority;
  std::optional<std::string> path;  // absent for CONNECT; with a path the scheme is https
  H2Headers headers;
  bool end_stream = false;  // true: no body follows
};

struct H2Response {
  int status = 0;
  H2Headers headers;
};

// One stream of the connection. Dropping it (and the ports taken from it) resets the
// stream if it is still open and hands back all the credit its data took.
class H2Stream {
 public:
  H2Stream(std::shared_ptr<h2_detail::Core> core, std::shared_ptr<h2_detail::StreamRec> rec);
  H2Stream(H2Stream&&) noexcept = default;
  H2Stream& operator=(H2Stream&&) noexcept = default;
  ~H2Stream();

  // The final response head (informational ones are skipped), or the stream's failure.
  asio::awaitable<std::expected<H2Response, H2Error>> response();
  std::shared_ptr<H2RecvPort> recv_port() const;
  std::shared_ptr<H2SendPort> send_port() const;

 private:
  struct Lease;
  std::shared_ptr<Lease> lease_;
};

class H2RequestSender {
 public:
  explicit H2RequestSender(std::shared_ptr<h2_detail::Core> core);
  H2RequestSender(const H2RequestSender& other);
  H2RequestSender& operator=(const H2RequestSender& other);
  H2RequestSender(H2RequestSender&& other) noexcept;
  H2RequestSender& operator=(H2RequestSender&& other) noexcept;
  ~H2RequestSender();

  // A new stream may be opened: fewer open than the node allows and no GOAWAY.
  bool ready() const;
  // Resumes once a new stream may be opened, or at once with the connection's end or the
  // GOAWAY that refuses new streams.
  asio::awaitable<std::expected<void, H2Error>> accepting() const;
  // Opens a stream (the request leaves with the connection's next write). Fails when
  // the connection is not ready.
  std::expected<H2Stream, H2Error> send_request(H2Request request);

 private:
  void release();
  std::shared_ptr<h2_detail::Core> core_;
};

class H2Connection final : public DrivenConnection {
 public:
  // Starts the connection on `transport`: the client preface, the settings and the
  // connection window leave at once. `executor` is where its task runs.
  static std::pair<H2Connection, H2RequestSender> start(
      const asio::any_io_executor& executor, std::unique_ptr<kuvo_common::runtime::ByteStream> transport,
      const H2Settings& settings);
  H2Connection(H2Connection&&) noexcept;
  H2Connection& operator=(H2Connection&&) noexcept;
  ~H2Connection() override;  // ends the connection, its streams and its transport

  // Resumes when the node's SETTINGS have arrived, or with the failure that came first.
  asio::awaitable<std::expected<void, H2Error>> handshake_done();
  // Resumes when the connection has ended: nothing for a clean end (GOAWAY NO_ERROR,
  // or no sender and no stream left), else its failure.
  asio::awaitable<std::optional<H2Error>> ended() override;
  bool is_ended() const;
  // Sends one PING; false when the connection has ended or a PING is unanswered.
  bool send_ping() override;
  // Resumes when a PING's acknowledgement has arrived since the last call.
  asio::awaitable<void> pong() override;

 private:
  explicit H2Connection(std::shared_ptr<h2_detail::Core> core);
  std::shared_ptr<h2_detail::Core> core_;
  std::shared_ptr<void> task_;  // the connection's task; aborted when dropped
};

}  // namespace kuvo_transport
