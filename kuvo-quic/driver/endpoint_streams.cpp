// The stream operations of EndpointConnection that the hysteria2 authentication and its
// streams add to the plain ones: unidirectional streams and dropping a stream early.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include "kuvo-quic/driver/endpoint.h"

namespace kuvo_quic {

asio::awaitable<std::expected<std::uint64_t, StreamError>> EndpointConnection::open_uni() {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  for (;;) {
    Connection* c = connection();
    if (c == nullptr) co_return std::unexpected(StreamError{StreamErrorKind::ConnectionClosed});
    auto id = c->open_uni();
    endpoint_->step_done();
    if (id || id.error().kind != StreamErrorKind::Blocked) co_return id;
    co_await endpoint_->changed();
  }
}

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
