#include "kuvo-engine/stats/probe_handshake.h"

#include "kuvo-tls/tls_client_config.h"
#include "kuvo-tls/tls_connect.h"

namespace kuvoengine::stats {
namespace {

// The socket's first write (the client's first flight) and first read with data (the
// node's first answer), whatever the handshake's outcome. A write counts from the moment
// it was handed to the socket: its completion can run well after the bytes left (a busy
// machine), and stamping then would shorten the round trip.
class TimingObserver final : public kuvo_tls::TransportObserver {
 public:
  explicit TimingObserver(ProbeTiming& timing) : timing_(timing) {}
  void transport_read(std::size_t bytes) override {
    if (bytes > 0) timing_.read(std::chrono::steady_clock::now());
  }
  void transport_writing() override { writing_since_ = std::chrono::steady_clock::now(); }
  void transport_wrote(std::size_t bytes) override {
    if (bytes > 0) timing_.wrote(writing_since_);
  }

 private:
  ProbeTiming& timing_;                   // outlives the handshake: probe_node waits for it, cancelled or not
  ProbeTiming::Instant writing_since_{};  // the stream writes one piece at a time
};

class TlsProbeHandshake final : public ProbeHandshake {
 public:
  explicit TlsProbeHandshake(std::shared_ptr<const kuvo_tls::TlsClientConfig> config)
      : config_(std::move(config)) {}

  asio::awaitable<void> run(asio::ip::tcp::socket& socket, const std::string& server_name,
                            ProbeTiming& timing) override {
    kuvo_tls::TlsConnectOptions options{.observer = std::make_shared<TimingObserver>(timing),
                                        .clock = nullptr};
    auto connect = kuvo_tls::tls_connect(config_, server_name, std::move(socket), std::move(options));
    // Only the first round trip counts; a failed handshake still measured it.
    (void)co_await std::move(connect);
  }

 private:
  std::shared_ptr<const kuvo_tls::TlsClientConfig> config_;
};

}  // namespace

ProbeHandshakeFactory tls_probe_handshakes() {
  return []() -> std::shared_ptr<ProbeHandshake> {
    kuvo_tls::TlsClientOptions options;
    options.alps = "h2";
    options.alpn = kuvo_tls::alpn_wire({"h2", "http/1.1"});
    options.insecure = true;
    options.resumption = false;
    auto config = kuvo_tls::build_tls_client(std::move(options));
    if (!config) return nullptr;
    return std::make_shared<TlsProbeHandshake>(std::move(*config));
  };
}

}  // namespace kuvoengine::stats
