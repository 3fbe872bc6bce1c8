#pragma once
// A TCP flow as one bidirectional QUIC stream on the client's connection. The request
// goes out when the stream opens; the node's answer is read on the first read and the
// stream then carries the flow's bytes unchanged both ways. Dropped before both halves
// ended, the stream is reset and stopped (code 0); a finished half is left alone.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/target_host.h"
#include "kuvo-transport/hysteria2/client.h"
#include "kuvo-transport/hysteria2/tcp_reply.h"

namespace kuvo_transport {

class Hysteria2Stream {
 public:
  // Largest piece read from the stream while the answer is still being read.
  static constexpr std::size_t kReplyChunk = 2048;
  static constexpr int kOpenAttempts = 2;

  Hysteria2Stream(std::shared_ptr<hysteria2::QuicLink> link, std::uint64_t id)
      : link_(std::move(link)), id_(id) {}
  ~Hysteria2Stream();
  Hysteria2Stream(const Hysteria2Stream&) = delete;
  Hysteria2Stream& operator=(const Hysteria2Stream&) = delete;

  // Flow bytes into `buffer`: 0 at the end of the stream.
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(std::span<std::uint8_t> buffer);
  // Takes every byte.
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes);
  // Finishes the sending half; the node still sends.
  asio::awaitable<void> end_sending();

  hysteria2::ReplyState reply_state() const { return reply_.state(); }

 private:
  std::size_t take_pending(std::span<std::uint8_t> buffer);

  std::shared_ptr<hysteria2::QuicLink> link_;
  std::uint64_t id_;
  hysteria2::TcpReply reply_;
  std::vector<std::uint8_t> chunk_;    // reads while the answer is being read
  std::vector<std::uint8_t> pending_;  // flow bytes that came with the end of the answer
  std::size_t pending_at_ = 0;
  bool receive_ended_ = false;
  bool send_ended_ = false;
};

// A stream to `target`:`port` through the client: the connection, a stream on it (a
// failed open drops that connection and tries once more on a fresh one), the request.
// It does not wait for the node's answer.
asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<Hysteria2Stream>>> open_hysteria2_stream(
    std::shared_ptr<Hysteria2Client> client, kuvo_common::TargetHost target, std::uint16_t port);

}  // namespace kuvo_transport
