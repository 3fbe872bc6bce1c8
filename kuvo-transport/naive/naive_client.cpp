/*
 * Assembles a client from its settings and connection steps, putting the real steps in where the
 * caller passed none.
 */
#include "kuvo-transport/naive/naive_client.h"

#include "kuvo-transport/direct.h"
#include "kuvo-transport/naive/setup.h"

namespace kuvo_transport::naive {

// An empty `tcp` means `connect_direct` and an empty `maker` means `establish_connection`. `clock`
// must not be null, since `clock()` dereferences it unchecked.
NaiveClient::NaiveClient(const NaiveSettings& settings, asio::any_io_executor executor,
                         kuvo_common::runtime::Clock* clock, TlsConnect tls, TcpConnect tcp,
                         ConnectionMaker maker)
    : node_(settings.node),
      server_name_(settings.server_name),
      cdn_(settings.cdn),
      executor_(std::move(executor)),
      clock_(clock),
      tls_(std::move(tls)),
      tcp_(tcp ? std::move(tcp) : TcpConnect(connect_direct)),
      random_state_(settings.random_seed),
      authorization_(settings.authorization),
      uot_(settings.uot),
      maker_(maker ? std::move(maker) : ConnectionMaker(establish_connection)) {}

}  // namespace kuvo_transport::naive
