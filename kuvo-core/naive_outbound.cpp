/*
 * Builds the shared client of a naive outbound from its settings and the build context. The TLS
 * configuration comes first, then the client with a handshake function over it, and last, if the
 * settings have a cdn part, an opener that dials through the edge. A failure at any step returns
 * an error and no client.
 */
#include "kuvo-core/naive_outbound.h"

#include "kuvo-common/runtime/clock.h"
#include "kuvo-core/cdn_edge_tls.h"
#include "kuvo-core/naive_tls.h"
#include "kuvo-transport/cdn/edge_connection.h"
#include "kuvo-transport/direct.h"

namespace kuvo_core {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_transport::naive::NaiveClient;

namespace {

// Clients outlive any one build; the system's clock has no state, so one serves all.
kuvo_common::runtime::Clock& system_clock() {
  // Built on first use and kept until the program ends, so a client may hold its plain address.
  static kuvo_common::runtime::SystemClock clock;
  return clock;
}

}  // namespace

EngineResult<std::shared_ptr<NaiveClient>> make_naive_client(const kuvo_transport::NaiveSettings& settings,
                                                             const BuildContext& context) {
  // Connections are set up and driven by tasks of their own.
  if (!context.executor) return std::unexpected(EngineError::other("naive: нет среды выполнения"));
  // Passed on as a raw pointer that owns nothing, so a clock from the context must outlive the
  // client and its handshakes.
  kuvo_common::runtime::Clock* clock = context.clock ? context.clock.get() : &system_clock();

  auto tls = naive_tls_config(settings);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto client = std::make_shared<NaiveClient>(settings, context.executor, clock,
                                              naive_tls_connect(std::move(*tls), clock));
  if (settings.cdn) {
    auto edge_tls = build_edge_tls_client();
    if (!edge_tls) return std::unexpected(std::move(edge_tls.error()));
    kuvo_transport::cdn::EdgeDialer dialer{.tcp = kuvo_transport::connect_direct,
                                           .tls = edge_tls_connect(std::move(*edge_tls)),
                                           .executor = context.executor,
                                           .clock = clock};
    // The opener owns its copy of the dialer, since the local one is gone once this function
    // returns.
    client->set_cdn_open([dialer = std::move(dialer)](kuvo_transport::CdnChannelSettings cdn) {
      return kuvo_transport::cdn::open_cdn_channel(std::move(cdn), dialer);
    });
  }
  return client;
}

}  // namespace kuvo_core
