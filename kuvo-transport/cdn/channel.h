#pragma once
// The parts of one cdn channel, made before any of its tasks runs: the channel stream
// for the naive connection, the shared session, the queues the uploader and the
// downloader use, and the pump that joins them. The HTTP side connects to the edge
// first, then makes these, spawns the pump and its own two tasks.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/cdn/byte_pipe.h"
#include "kuvo-transport/cdn/cdn_settings.h"
#include "kuvo-transport/cdn/pump.h"
#include "kuvo-transport/cdn/session.h"

namespace kuvo_transport::cdn {

struct CdnChannelStart {
  std::unique_ptr<PipeEnd> stream;  // the engine's end: the naive connection runs over it
  std::shared_ptr<SharedSession> session;
  std::string base_url;                                   // request paths are made from it
  UploadReceiver uploads;                                 // sealed records, for the uploader
  DownloadSender downloads;                               // whole node records, from the downloader
  asio::awaitable<kuvo_common::EngineResult<void>> pump;  // not started yet
};

// "https://" + host + prefix + the session id in lower-case hex + "/".
std::string cdn_base_url(std::string_view host, std::string_view prefix, const SessionId& session_id);

// Fails when the node's key gives no shared secret ("cdn: негодный открытый ключ") or
// the keys cannot be made. `clock` outlives the channel.
kuvo_common::EngineResult<CdnChannelStart> prepare_cdn_channel(const CdnChannelSettings& settings,
                                                               const CdnSessionSeed& seed,
                                                               kuvo_common::runtime::Clock& clock);

}  // namespace kuvo_transport::cdn
