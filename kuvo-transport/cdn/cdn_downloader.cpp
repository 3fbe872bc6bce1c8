/*
 * Keeps a long download running for as long as the pump listens. Each round reads the next
 * expected segment number from the session, leases a sender, issues one GET and passes the records
 * cut from its body to the pump. A body that ends or fails leads to another round after a random
 * pause; only the pump's going ends the loop.
 */
#include <fmt/format.h>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-transport/cdn/cdn_http.h"
#include "kuvo-transport/cdn/cdn_texts.h"
#include "kuvo-transport/cdn/record_cutter.h"

namespace kuvo_transport::cdn {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;

namespace {

constexpr kuvo_common::Logger kDownloaderLog{kLogTarget};

// The two ends that are not errors: after BodyEnded the downloader asks again, after PumpEnded it
// stops.
enum class Fetched { BodyEnded, PumpEnded };

// One long GET from `segment`: its records go to the pump as they become whole; the
// bytes of a record the body cut short are dropped with it.
asio::awaitable<EngineResult<Fetched>> fetch(std::shared_ptr<CdnHttp> http,
                                             std::shared_ptr<EdgeSender> sender, std::uint64_t segment,
                                             DownloadSender* downloads) {
  auto response = co_await sender->send(download_request(http->base_url, segment));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Tested ahead of the general status check, which would otherwise report 410 as a missing stream
  // and not as a lost session.
  if (response->status == 410)
    co_return std::unexpected(EngineError::protocol(std::string(kTextSessionLost)));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        EngineError::protocol(fmt::format(fmt::runtime(kTextNoStream), response->status)));
  RecordCutter cutter;
  for (;;) {
    // A long download may stay silent for minutes: the pump's going ends it at once,
    // instead of at the next chunk or at the silence limit.
    auto won = co_await rt::select(
        rt::with_timeout(*http->clock, kBodySilence, response->body->read(kDownloadChunk)),
        downloads->closed());
    if (won.index() == 1) co_return Fetched::PumpEnded;
    auto& chunk = std::get<0>(won);
    // The result is nested: the outer level fails on silence, the inner one on a read error, and
    // an empty chunk marks the end of the body.
    if (!chunk) co_return std::unexpected(EngineError::timeout(kTextBodySilent));
    if (!*chunk) co_return std::unexpected(std::move(chunk->error()));
    if ((*chunk)->empty()) co_return Fetched::BodyEnded;
    cutter.push(**chunk);
    // One chunk may complete several records or none, so the cutter is drained before the next
    // read.
    for (;;) {
      auto record = cutter.next();
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!*record) break;
      if (!co_await downloads->send(std::move(**record))) co_return Fetched::PumpEnded;
    }
  }
}

}  // namespace

EdgeRequest download_request(const std::string& base_url, std::uint64_t segment) {
  // No slash is put in: a base ending in "live/" with segment 7 gives "live/s7.m4s".
  return EdgeRequest{.method = "GET",
                     .url = fmt::format("{}s{}.m4s", base_url, segment),
                     .headers = {{"user-agent", std::string(kUserAgent)},
                                 {"accept", "*/*"},
                                 {"accept-language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"}},
                     .body = {}};
}

asio::awaitable<void> cdn_downloader(std::shared_ptr<CdnHttp> http, DownloadSender downloads) {
  rt::Clock& clock = *http->clock;
  while (!downloads.is_closed()) {
    std::uint64_t segment = 0;
    {
      // Read afresh each round, so a new request starts from what the session expects by then. The
      // inner scope releases the lock before the coroutine can suspend.
      std::lock_guard lock(http->session->lock);
      segment = http->session->state.expected;
    }
    auto lease = co_await http->slot->sender();
    if (!lease) {
      kDownloaderLog.info(fmt::runtime(kTextEdgeNotUp), lease.error());
      // Waits 200 to 899 ms: a random value of 1500 leaves 100 after the modulo and gives 300 ms.
      co_await clock.sleep_for(std::chrono::milliseconds(200 + http->random() % 700));
      continue;
    }
    auto fetched = co_await fetch(http, lease->sender, segment, &downloads);
    if (fetched && *fetched == Fetched::PumpEnded) break;
    if (!fetched) {
      kDownloaderLog.info(fmt::runtime(kTextLongResponseEnded), fetched.error());
      // Any failed fetch, a bad status or silence included, makes the slot forget this lease's
      // generation; a body that ended normally does not.
      http->slot->forget(lease->generation);
    }
    if (downloads.is_closed()) break;
    // Pauses 0 to 699 ms after normal and failed rounds alike, so a body that ends at once does
    // not always bring an immediate new request.
    co_await clock.sleep_for(std::chrono::milliseconds(http->random() % 700));
  }
}

}  // namespace kuvo_transport::cdn
