#pragma once
// The browser-like TLS client's configuration: one library context built from the
// options, shared read-only by every connection of an outbound.
#include <openssl/base.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kuvo-common/engine_error.h"
#include "kuvo-tls/reality_state.h"
#include "kuvo-tls/tls_session_store.h"

namespace kuvo_tls {

struct TlsClientOptions {
  std::optional<std::string> alps;  // protocol sent with empty application settings
  std::string alpn;                 // wire form: each name after its length byte
  std::shared_ptr<const RealityState> reality;
  std::array<std::uint8_t, 32> pin{};  // used only with REALITY
  bool insecure = false;
  bool resumption = false;
};

// ALPN wire form of a list of names.
std::string alpn_wire(std::initializer_list<std::string_view> names);

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};

class TlsClientConfig {
 public:
  SSL_CTX* context() const { return context_.get(); }
  const TlsClientOptions& options() const { return options_; }
  TlsSessionStore& sessions() const { return *sessions_; }

 private:
  friend kuvo_common::EngineResult<std::shared_ptr<const TlsClientConfig>> build_tls_client(
      TlsClientOptions options, X509_STORE* roots);
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
  std::shared_ptr<TlsSessionStore> sessions_;
  TlsClientOptions options_;
};

// `roots`: the trust store for verification; null takes the embedded roots. Tests pass
// their own; the reference is taken, the caller keeps its own.
kuvo_common::EngineResult<std::shared_ptr<const TlsClientConfig>> build_tls_client(
    TlsClientOptions options, X509_STORE* roots = nullptr);

// The config whose context made `ssl` (for the library's callbacks), or null.
TlsSessionStore* session_store_of(const SSL* ssl);

}  // namespace kuvo_tls
