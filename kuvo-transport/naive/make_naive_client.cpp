/*
 * Builds a ready-to-use client from the outbound's settings, stopping at the first step that
 * fails. The TLS configuration comes first, then the client around it, and last, for an outbound
 * with cdn settings, the function that opens channels through the edge. That function is installed
 * before the client is returned, so no caller sees a cdn client without it.
 */
#include "kuvo-transport/naive/make_naive_client.h"

#include "kuvo-transport/cdn/edge_connection.h"
#include "kuvo-transport/cdn/edge_tls.h"
#include "kuvo-transport/direct.h"
#include "kuvo-transport/naive/naive_tls.h"

namespace kuvo_transport::naive {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

namespace {

// Clients outlive any one build; the system's clock has no state, so one serves all.
kuvo_common::runtime::Clock& system_clock() {
  static kuvo_common::runtime::SystemClock clock;
  return clock;
}

}  // namespace

EngineResult<std::shared_ptr<NaiveClient>> make_naive_client(const NaiveSettings& settings,
                                                             asio::any_io_executor executor,
                                                             kuvo_common::runtime::Clock* clock) {
  // Connections are set up and driven by tasks of their own.
  if (!executor) return std::unexpected(EngineError::other("naive: нет среды выполнения"));
  // The fallback is chosen before the TLS step, the client and the edge dialer take the pointer,
  // so all three run on the same clock.
  if (!clock) clock = &system_clock();

  auto tls = naive_tls_config(settings);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto client =
      std::make_shared<NaiveClient>(settings, executor, clock, naive_tls_connect(std::move(*tls), clock));
  if (settings.cdn) {
    auto edge_tls = cdn::build_edge_tls_client();
    if (!edge_tls) return std::unexpected(std::move(edge_tls.error()));
    cdn::EdgeDialer dialer{.tcp = connect_direct,
                           .tls = cdn::edge_tls_connect(std::move(*edge_tls)),
                           .executor = executor,
                           .clock = clock};
    // The dialer moves into the closure and lives as long as the client keeps it; each channel
    // opened uses the same edge TLS client.
    client->set_cdn_open([dialer = std::move(dialer)](CdnChannelSettings channel) {
      return cdn::open_cdn_channel(std::move(channel), dialer);
    });
  }
  return client;
}

}  // namespace kuvo_transport::naive
