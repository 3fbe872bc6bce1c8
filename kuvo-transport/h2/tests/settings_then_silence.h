#pragma once
// A peer past TLS for set-up tests: it takes every byte and answers once with an empty
// SETTINGS frame (or nothing, or bytes that are no HTTP/2 at all), then says nothing.
#include <algorithm>
#include <iterator>

#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-common/runtime/notify.h"

namespace kuvo_transport::testing {

enum class PeerH2 { Settings, Silent, Garbage };

class SettingsThenSilence final : public kuvo_common::runtime::ByteStream {
 public:
  explicit SettingsThenSilence(PeerH2 kind) : kind_(kind) {}

  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (!sent_ && kind_ != PeerH2::Silent) {
      sent_ = true;
      // An empty SETTINGS frame, or a DATA frame on stream 0.
      static constexpr std::uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      static constexpr std::uint8_t kGarbage[] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
      const auto& frame = kind_ == PeerH2::Settings ? kSettings : kGarbage;
      std::copy(std::begin(frame), std::end(frame), buffer.begin());
      co_return sizeof frame;
    }
    co_await silence_.notified();
    co_return 0;
  }
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, kuvo_common::IoError>> shutdown() override {
    co_return std::expected<void, kuvo_common::IoError>{};
  }

 private:
  PeerH2 kind_;
  bool sent_ = false;
  kuvo_common::runtime::Notify silence_;
};

}  // namespace kuvo_transport::testing
