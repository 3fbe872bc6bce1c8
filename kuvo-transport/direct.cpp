/*
 * Both dials share one protected connect and differ only in the time limit passed on.
 */
#include "kuvo-transport/direct.h"

namespace kuvo_transport {

asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>> connect_direct(
    kuvo_common::SocketAddr address) {
  // Without a clock the empty duration means no limit.
  return kuvo_common::connect_protected(address, nullptr, {});
}

asio::awaitable<kuvo_common::EngineResult<asio::ip::tcp::socket>> connect_direct_within(
    kuvo_common::SocketAddr address, kuvo_common::runtime::Clock* clock,
    kuvo_common::runtime::Clock::Duration limit) {
  return kuvo_common::connect_protected(address, clock, limit);
}

}  // namespace kuvo_transport
