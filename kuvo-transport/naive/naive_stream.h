#pragma once
// A TCP flow carried as one HTTP/2 CONNECT stream to the node. Writes leave at once,
// behind the padding layer; the first read waits for the node's reply and judges it.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/target_host.h"
#include "kuvo-transport/h2/h2_connection.h"
#include "kuvo-transport/h2/h2_stream_io.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive/padding.h"

namespace kuvo_transport::naive {

inline constexpr std::chrono::seconds kReplyDeadline{8};

class NaiveStream {
 public:
  struct Opened {
    std::shared_ptr<NaiveClient> client;
    H2Stream stream;
    std::shared_ptr<NaiveConnState> state;
    bool padding_type2 = false;
    std::uint64_t writer_seed = 1;
    std::chrono::milliseconds probe_delay{0};
  };
  explicit NaiveStream(Opened opened);

  // The first read waits for the reply; a refusal is an I/O error (see the reply table).
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(std::span<std::uint8_t> buffer);
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes);
  // Pushes a padding frame left half-written into the HTTP/2 stream.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> flush();
  // Finishes a half-written padding frame, then ends our side of the stream.
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown();

 private:
  enum class Phase : std::uint8_t { AwaitingReply, Open, Failed };
  std::expected<void, kuvo_common::IoError> judge_reply(const H2Response& response);

  std::shared_ptr<NaiveClient> client_;
  H2Stream stream_;
  std::shared_ptr<NaiveConnState> state_;
  Phase phase_ = Phase::AwaitingReply;
  std::optional<kuvo_common::runtime::Clock::Instant> probe_at_;
  kuvo_common::runtime::Clock::Instant deadline_;
  // The stream's receive side, from the reply on; reads and writes wait apart.
  std::optional<H2StreamReader> in_;
  std::optional<PaddedReader> reader_;
  H2StreamWriter out_;
  PaddedWriter writer_;
};

// Opens a CONNECT stream to host:port on one of the client's connections.
asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<NaiveStream>>> open_naive_stream(
    std::shared_ptr<NaiveClient> client, kuvo_common::TargetHost host, std::uint16_t port);

}  // namespace kuvo_transport::naive
