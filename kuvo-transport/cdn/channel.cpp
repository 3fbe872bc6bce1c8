/*
 * Assembles a channel without starting it: derives the session, wraps it for sharing, creates the
 * byte pipe and two bounded queues, and gives the pump its ends. The opposite ends go back to the
 * caller, which must run the pump and the HTTP tasks.
 */
#include "kuvo-transport/cdn/channel.h"

#include <fmt/format.h>

namespace kuvo_transport::cdn {

std::string cdn_base_url(std::string_view host, std::string_view prefix, const SessionId& session_id) {
  std::string url = fmt::format("https://{}{}", host, prefix);
  for (std::uint8_t byte : session_id) fmt::format_to(std::back_inserter(url), "{:02x}", byte);
  url.push_back('/');
  return url;
}

kuvo_common::EngineResult<CdnChannelStart> prepare_cdn_channel(const CdnChannelSettings& settings,
                                                               const CdnSessionSeed& seed,
                                                               kuvo_common::runtime::Clock& clock) {
  // Comes first, so a bad node key fails before any pipe or queue exists.
  auto session = make_cdn_session(settings.node_key, settings.shaping, seed, clock.now());
  if (!session) return std::unexpected(session.error());
  auto shared = std::make_shared<SharedSession>();
  shared->state = std::move(*session);
  auto [stream, pump_end] = make_byte_pipe();
  auto [to_uploader, uploads] = kuvo_common::runtime::channel<SharedRecord>(kUploadQueueCapacity);
  auto [downloads, from_downloader] =
      kuvo_common::runtime::channel<std::vector<std::uint8_t>>(kDownloadQueueCapacity);
  // An awaitable does nothing until it is awaited or spawned, so no record moves yet.
  auto pump =
      cdn_pump(std::move(pump_end), shared, std::move(to_uploader), std::move(from_downloader), clock);
  return CdnChannelStart{std::move(stream),
                         shared,
                         cdn_base_url(settings.host, settings.prefix, seed.session_id),
                         std::move(uploads),
                         std::move(downloads),
                         std::move(pump)};
}

}  // namespace kuvo_transport::cdn
