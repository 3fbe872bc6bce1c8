#pragma once
// The HTTP side of one cdn channel: the uploader sends each sealed record in a request
// of its own, the downloader fetches the node's records with long GET requests; both
// share one edge connection through the channel's slot.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/semaphore.h"
#include "kuvo-transport/cdn/edge_slot.h"
#include "kuvo-transport/cdn/pump.h"
#include "kuvo-transport/cdn/session.h"

namespace kuvo_transport::cdn {

inline constexpr std::size_t kConcurrentUploads = 8;
inline constexpr std::size_t kCookiePiece = 4000;         // base64 characters per cookie value
inline constexpr std::size_t kDownloadChunk = 32768;      // most body bytes read at once
inline constexpr std::chrono::seconds kUploadLimit{20};   // how long one record keeps being retried
inline constexpr std::chrono::seconds kBodySilence{120};  // a long download may say nothing this long

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// What a channel's HTTP tasks share.
struct CdnHttp {
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<EdgeSlot> slot;
  std::string base_url;
  kuvo_common::runtime::Clock* clock = nullptr;  // outlives the channel
  asio::any_io_executor executor;                // where uploads run as tasks of their own
  std::function<std::uint64_t()> random;         // the thread's random source; tests give their own
};

// The record as cookie pairs: URL-safe base64 without padding, cut every 4000
// characters, "s0=…; s1=…".
std::string record_cookie(std::span<const std::uint8_t> record);

// Requests of the channel, headers in the order they leave.
EdgeRequest upload_request(std::string url, SharedRecord record, bool header_mode);
EdgeRequest download_request(const std::string& base_url, std::uint64_t segment);

// One record up, retried for 20 s; false when it could not be delivered (the channel
// is dead).
asio::awaitable<bool> upload_record(std::shared_ptr<CdnHttp> http, std::string url, SharedRecord record);

// Ends when the pump's queue is closed and drained, or when an upload fails; then the
// queue is closed so that the pump ends at its next record.
asio::awaitable<void> cdn_uploader(std::shared_ptr<CdnHttp> http, UploadReceiver uploads);

// Ends when the pump has ended (its end of the queue is gone); never gives up before.
asio::awaitable<void> cdn_downloader(std::shared_ptr<CdnHttp> http, DownloadSender downloads);

// The thread's random source of the HTTP side.
std::uint64_t http_random();

}  // namespace kuvo_transport::cdn
