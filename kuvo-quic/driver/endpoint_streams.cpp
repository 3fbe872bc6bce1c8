// Dropping a stream early: what the hysteria2 streams need beyond the plain stream
// operations of EndpointConnection.
#include <asio/dispatch.hpp>

#include "kuvo-quic/driver/endpoint.h"

namespace kuvo_quic {

void EndpointConnection::abort_stream(std::uint64_t id, std::uint64_t code, bool reset_send,
                                      bool stop_receive) {
  asio::dispatch(endpoint_->strand_, [endpoint = endpoint_, key = key_, id, code, reset_send, stop_receive] {
    auto it = endpoint->connections_.find(key);
    if (it == endpoint->connections_.end()) return;
    Connection& c = *it->second.connection;
    if (reset_send) (void)c.reset_stream(id, code);
    if (stop_receive) (void)c.stop_sending(id, code);
    endpoint->step_done();
  });
}

}  // namespace kuvo_quic
