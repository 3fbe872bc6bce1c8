#pragma once
// The cdn channel's session pump: turns the channel stream's bytes into sealed records
// at the moments the shaper picks and hands them to the uploader; turns the node's
// records from the downloader back into an ordered byte stream.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/cdn/byte_pipe.h"
#include "kuvo-transport/cdn/record.h"
#include "kuvo-transport/cdn/session.h"

namespace kuvo_transport::cdn {

inline constexpr std::size_t kUploadQueueCapacity = 16;    // sealed records towards the uploader
inline constexpr std::size_t kDownloadQueueCapacity = 32;  // whole node records from the downloader
inline constexpr std::size_t kUpstreamChunk = 245760;      // most bytes read from the stream at once

using UploadSender = kuvo_common::runtime::Sender<SharedRecord>;
using UploadReceiver = kuvo_common::runtime::Receiver<SharedRecord>;
using DownloadSender = kuvo_common::runtime::Sender<std::vector<std::uint8_t>>;
using DownloadReceiver = kuvo_common::runtime::Receiver<std::vector<std::uint8_t>>;

// Runs until the channel ends. Ends cleanly (the stream sees its end) once the stream
// has ended and every byte is sealed and acknowledged; ends quietly when the stream is
// dropped; ends without closing the stream cleanly (its reader sees a reset) when the
// uploader is gone; ends with an error (logged at info) when a record cannot be sealed,
// a node record is refused or the stream fails. `clock` is the engine's clock, which
// outlives every channel.
asio::awaitable<kuvo_common::EngineResult<void>> cdn_pump(std::unique_ptr<PipeEnd> pipe,
                                                          std::shared_ptr<SharedSession> session,
                                                          UploadSender to_uploader,
                                                          DownloadReceiver from_downloader,
                                                          kuvo_common::runtime::Clock& clock);

}  // namespace kuvo_transport::cdn
