#pragma once
// The node's side of one HTTP/2 connection, played in memory: the client's bytes are cut
// into frames, each request (a HEADERS frame on a new stream) is answered by the
// script, and whatever the test queues reaches the client's next read. Frames are
// written by hand (HPACK literals only), so a test can say exactly what the node sends,
// and nothing depends on time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-common/runtime/notify.h"

namespace kuvo_transport::naive::testing {

using Bytes = std::vector<std::uint8_t>;

namespace frames {

inline constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kGoAway = 7;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

inline Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out{static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n),
            type,
            flags,
            static_cast<std::uint8_t>(stream >> 24),
            static_cast<std::uint8_t>(stream >> 16),
            static_cast<std::uint8_t>(stream >> 8),
            static_cast<std::uint8_t>(stream)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// SETTINGS, optionally with SETTINGS_MAX_CONCURRENT_STREAMS.
inline Bytes settings(std::optional<std::uint32_t> max_streams = std::nullopt) {
  Bytes payload;
  if (max_streams) {
    payload = {0, 3};
    put_u32(payload, *max_streams);
  }
  return frame(kSettings, 0, 0, payload);
}

// A response head: ":status" by its static-table name, each header as a new-name literal.
inline Bytes headers(std::uint32_t stream, int status,
                     const std::vector<std::pair<std::string, std::string>>& extra = {},
                     bool end_stream = false) {
  const std::string code = std::to_string(status);
  Bytes block{0x08, static_cast<std::uint8_t>(code.size())};
  block.insert(block.end(), code.begin(), code.end());
  for (const auto& [name, value] : extra) {
    block.push_back(0x00);
    block.push_back(static_cast<std::uint8_t>(name.size()));  // names and values under 127 bytes
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(static_cast<std::uint8_t>(value.size()));
    block.insert(block.end(), value.begin(), value.end());
  }
  return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

inline Bytes data(std::uint32_t stream, const Bytes& bytes, bool end_stream = false) {
  return frame(kData, end_stream ? kEndStream : 0, stream, bytes);
}

inline Bytes goaway(std::uint32_t last_stream, std::uint32_t code) {
  Bytes payload;
  put_u32(payload, last_stream);
  put_u32(payload, code);
  return frame(kGoAway, 0, 0, payload);
}

}  // namespace frames

class ScriptedNode {
 public:
  // What the node sends when a request arrives on `stream` (nothing: it keeps silent).
  using Answer = std::function<Bytes(std::uint32_t stream)>;

  explicit ScriptedNode(Answer answer = {}, Bytes opening = frames::settings()) : answer_(std::move(answer)) {
    send(std::move(opening));
  }

  void send(Bytes bytes) {
    {
      std::lock_guard lock(mutex_);
      to_client_.insert(to_client_.end(), bytes.begin(), bytes.end());
    }
    readable_.notify_one();
  }
  // The node closes its side: the client reads the end after what was queued.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    readable_.notify_one();
  }
  std::vector<std::uint32_t> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The client's end of the connection. The node outlives it.
  std::unique_ptr<kuvo_common::runtime::ByteStream> stream() { return std::make_unique<Stream>(this); }

 private:
  static constexpr std::size_t kPreface = 24;

  class Stream final : public kuvo_common::runtime::ByteStream {
   public:
    explicit Stream(ScriptedNode* node) : node_(node) {}
    asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
        std::span<std::uint8_t> buffer) override {
      for (;;) {
        {
          std::lock_guard lock(node_->mutex_);
          auto& queue = node_->to_client_;
          if (!queue.empty()) {
            const std::size_t n = std::min(buffer.size(), queue.size());
            std::copy_n(queue.begin(), n, buffer.begin());
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
            co_return n;
          }
          if (node_->closed_) co_return 0;
        }
        co_await node_->readable_.notified();
      }
    }
    asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
        std::span<const std::uint8_t> bytes) override {
      node_->take(bytes);
      co_return bytes.size();
    }
    asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
      co_return std::expected<void, kuvo_common::IoError>{};
    }

   private:
    ScriptedNode* node_;
  };

  // Cuts the client's bytes into frames and answers each new stream's HEADERS.
  void take(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> opened;
    {
      std::lock_guard lock(mutex_);
      from_client_.insert(from_client_.end(), bytes.begin(), bytes.end());
      for (;;) {
        const std::size_t at = parsed_ == 0 ? kPreface : parsed_;
        if (from_client_.size() < at + 9) break;
        const std::uint8_t* h = from_client_.data() + at;
        const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        if (from_client_.size() < at + 9 + length) break;
        const std::uint32_t stream =
            ((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]) &
            0x7fffffff;
        if (h[3] == frames::kHeaders &&
            std::find(requests_.begin(), requests_.end(), stream) == requests_.end()) {
          requests_.push_back(stream);
          opened.push_back(stream);
        }
        parsed_ = at + 9 + length;
      }
    }
    for (std::uint32_t stream : opened) {
      if (answer_) send(answer_(stream));
    }
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::deque<std::uint8_t> to_client_;
  bool closed_ = false;
  kuvo_common::runtime::Notify readable_;
  Bytes from_client_;
  std::size_t parsed_ = 0;
  std::vector<std::uint32_t> requests_;
};

}  // namespace kuvo_transport::naive::testing
