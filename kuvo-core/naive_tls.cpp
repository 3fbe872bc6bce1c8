/*
 * Prepares TLS for naive connections. One function turns the outbound's settings into a shared
 * client configuration, and another wraps that configuration in a callable that performs one
 * handshake per socket. During and after the handshake an observer reports the bytes moved on the
 * transport to the connection's activity record.
 */
#include "kuvo-core/naive_tls.h"

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-tls/tls_client_config.h"
#include "kuvo-tls/tls_connect.h"

namespace kuvo_core {

using kuvo_transport::TlsSession;
using kuvo_transport::naive::ConnActivity;
using kuvo_transport::naive::TlsConnect;

namespace {

// Feeds the TLS layer's socket reads and writes into the connection's activity record.
class ActivityObserver final : public kuvo_tls::TransportObserver {
 public:
  // Shares ownership of the record but only borrows the clock, which must live as long as the
  // stream can report traffic.
  ActivityObserver(std::shared_ptr<ConnActivity> activity, kuvo_common::runtime::Clock* clock)
      : activity_(std::move(activity)), clock_(clock) {}

  void transport_read(std::size_t bytes) override { activity_->on_receive(bytes, clock_->stamp_millis()); }
  void transport_wrote(std::size_t bytes) override { activity_->on_send(bytes, clock_->stamp_millis()); }

 private:
  std::shared_ptr<ConnActivity> activity_;
  kuvo_common::runtime::Clock* clock_;
};

// Takes its arguments by value because the coroutine goes on after the call that created it has
// returned.
asio::awaitable<kuvo_common::EngineResult<TlsSession>> handshake(
    std::shared_ptr<const kuvo_tls::TlsClientConfig> config, kuvo_common::runtime::Clock* clock,
    asio::ip::tcp::socket socket, std::string server_name, std::shared_ptr<ConnActivity> activity) {
  kuvo_tls::TlsConnectOptions options;
  options.observer = std::make_shared<ActivityObserver>(std::move(activity), clock);
  auto stream = co_await kuvo_tls::tls_connect(std::move(config), std::move(server_name), std::move(socket),
                                               std::move(options));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  TlsSession session;
  // Both facts are read before the stream is moved into the session; afterwards the local pointer
  // is empty.
  session.alpn = (*stream)->alpn();
  session.resumed = (*stream)->resumed();
  session.stream = std::move(*stream);
  co_return session;
}

}  // namespace

kuvo_common::EngineResult<std::shared_ptr<const kuvo_tls::TlsClientConfig>> naive_tls_config(
    const kuvo_transport::NaiveSettings& settings) {
  kuvo_tls::TlsClientOptions options;
  options.alpn = kuvo_tls::alpn_wire({"h2", "http/1.1"});
  options.alps = "h2";
  // The pin goes into the reality state and into the general options alike; a change to one place
  // has to be made in the other. Without reality settings neither is set.
  if (settings.reality) {
    auto state = std::make_shared<kuvo_tls::RealityState>();
    state->key = settings.reality->key;
    state->pin = settings.reality->pin;
    options.pin = settings.reality->pin;
    options.reality = std::move(state);
  }
  options.insecure = settings.insecure;
  options.resumption = true;
  return kuvo_tls::build_tls_client(std::move(options));
}

TlsConnect naive_tls_connect(std::shared_ptr<const kuvo_tls::TlsClientConfig> config,
                             kuvo_common::runtime::Clock* clock) {
  // The captured configuration is copied, not moved, on each call, so the same callable serves any
  // number of connections and all of them share one configuration.
  return [config = std::move(config), clock](asio::ip::tcp::socket socket, std::string server_name,
                                             std::shared_ptr<ConnActivity> activity) {
    return handshake(config, clock, std::move(socket), std::move(server_name), std::move(activity));
  };
}

}  // namespace kuvo_core
