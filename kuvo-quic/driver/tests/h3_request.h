#pragma once
// The little HTTP/3 the real-UDP tests speak, written by hand: a GET request's HEADERS
// frame with its QPACK field section (static-table indexes and plain literals only, so
// no dynamic table is ever referred to), and a reader of the response stream that
// counts the DATA bytes, hands them on, and finds the status.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo_quic_test {

// HEADERS{:method GET, :scheme https, :authority AUTHORITY, :path PATH}.
std::vector<std::uint8_t> h3_get_request(std::string_view authority, std::string_view path);

class H3ResponseReader {
 public:
  // Takes each run of body bytes as it comes, in order (to hash it, say).
  using BodySink = std::function<void(std::span<const std::uint8_t>)>;

  H3ResponseReader() = default;
  explicit H3ResponseReader(BodySink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes of the request stream, in any pieces.
  void feed(std::span<const std::uint8_t> bytes);
  std::uint64_t body_bytes() const { return body_bytes_; }
  // The status, where the response's first field names it by a static index.
  std::optional<int> status() const { return status_; }

 private:
  void on_headers(std::span<const std::uint8_t> block);
  BodySink sink_;
  std::vector<std::uint8_t> pending_;  // an unfinished frame header, or a whole non-DATA frame
  std::uint64_t data_left_ = 0;        // of the DATA frame being read
  std::uint64_t body_bytes_ = 0;
  std::optional<int> status_;
};

}  // namespace kuvo_quic_test
