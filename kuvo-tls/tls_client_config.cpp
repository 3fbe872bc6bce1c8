/*
 * Turns a set of options into one client context that many connections can share. The build first
 * fixes what the hello offers, then chooses how the server is verified, then connects the context
 * to a session store, and stores the options last. The store is reachable in two ways: through the
 * config for connecting code, and through a slot in the context for library callbacks that have
 * just a connection in hand. The config is handed out as const once complete, and a failure on the
 * way returns an error and frees what was built.
 */
#include "kuvo-tls/tls_client_config.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-tls/root_store.h"
#include "kuvo-tls/tls_texts.h"

namespace kuvo_tls {
namespace {

using kuvo_common::EngineError;

constexpr std::uint16_t kTls12 = TLS1_2_VERSION;
constexpr std::uint16_t kTls13 = TLS1_3_VERSION;
// TLS 1.2 suites in a desktop browser's order; TLS 1.3 suites are the library's fixed set.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
// This BoringSSL has no X25519MLKEM768; the browser's other groups in its order.
constexpr const char* kGroups = "X25519:P-256:P-384";
// ML-DSA-44/65/87 are advertised as a browser does; this library cannot verify them.
constexpr std::uint16_t kSignatureAlgorithms[] = {0x0904,
                                                  0x0905,
                                                  0x0906,
                                                  SSL_SIGN_ECDSA_SECP256R1_SHA256,
                                                  SSL_SIGN_RSA_PSS_RSAE_SHA256,
                                                  SSL_SIGN_RSA_PKCS1_SHA256,
                                                  SSL_SIGN_ECDSA_SECP384R1_SHA384,
                                                  SSL_SIGN_RSA_PSS_RSAE_SHA384,
                                                  SSL_SIGN_RSA_PKCS1_SHA384,
                                                  SSL_SIGN_RSA_PSS_RSAE_SHA512,
                                                  SSL_SIGN_RSA_PKCS1_SHA512};
constexpr std::uint16_t kBrotliCompression = 2;  // RFC 8879

using StoreReference = std::shared_ptr<TlsSessionStore>;

// Called when a context is freed. It deletes the shared pointer kept on the heap for the slot, not
// the store itself, which lives on while another reference remains. The slot is null if the build
// failed before filling it, and deleting null does nothing.
void release_store(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                   void* /*argp*/) {
  delete static_cast<StoreReference*>(pointer);
}

// The index is requested once per process and then reused; a new one on each call would make the
// setter and the getter look at different slots.
int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, release_store);
  return index;
}

// The announced size must be exactly what the data decompresses to.
int decompress_brotli(SSL* /*ssl*/, CRYPTO_BUFFER** out, std::size_t uncompressed_length,
                      const std::uint8_t* in, std::size_t in_length) {
  // The spare byte lets a result that is one too long show up in the comparison: with 1000
  // announced and 1001 produced, `decoded` is 1001 and the call fails. Anything longer does not
  // fit and the decoder fails itself, while a shorter result fails the comparison.
  std::vector<std::uint8_t> plain(uncompressed_length + 1);
  std::size_t decoded = plain.size();
  if (BrotliDecoderDecompress(in_length, in, &decoded, plain.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != uncompressed_length)
    return 0;
  *out = CRYPTO_BUFFER_new(plain.data(), decoded, nullptr);
  // The buffer holds a copy of the bytes, so the vector may go. The library takes over the buffer
  // on success.
  return *out != nullptr ? 1 : 0;
}

EngineError fingerprint_error() {
  return EngineError::other(fmt::format(fmt::runtime(texts::kFingerprint), kuvo_common::library_error()));
}

kuvo_common::EngineResult<void> apply_fingerprint(SSL_CTX* ctx, const TlsClientOptions& options) {
  if (!SSL_CTX_set_min_proto_version(ctx, kTls12) || !SSL_CTX_set_max_proto_version(ctx, kTls13) ||
      !SSL_CTX_set_strict_cipher_list(ctx, kCipherList) || !SSL_CTX_set1_curves_list(ctx, kGroups) ||
      !SSL_CTX_set_verify_algorithm_prefs(ctx, kSignatureAlgorithms, std::size(kSignatureAlgorithms)))
    return std::unexpected(fingerprint_error());
  // Unlike the setters above, this one returns 0 for success, so the test is reversed.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const std::uint8_t*>(options.alpn.data()),
                              options.alpn.size()) != 0)
    return std::unexpected(fingerprint_error());
  // Reserved filler values and a shuffled extension order make the hello differ between
  // connections, so its bytes cannot be compared with a fixed sample.
  SSL_CTX_set_grease_enabled(ctx, 1);
  SSL_CTX_set_permute_extensions(ctx, 1);
  SSL_CTX_enable_signed_cert_timestamps(ctx);
  SSL_CTX_enable_ocsp_stapling(ctx);
  // The compressing callback is null because this side just receives compressed certificates.
  if (!SSL_CTX_add_cert_compression_alg(ctx, kBrotliCompression, nullptr, decompress_brotli))
    return std::unexpected(fingerprint_error());
  return {};
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// {"h2", "http/1.1"} becomes 0x02 h2 0x08 http/1.1, 12 bytes in all. The length has one byte, so
// callers must pass names of 1 to 255 bytes.
std::string alpn_wire(std::initializer_list<std::string_view> names) {
  std::string wire;
  for (const auto name : names) {
    wire.push_back(static_cast<char>(name.size()));
    wire.append(name);
  }
  return wire;
}

kuvo_common::EngineResult<std::shared_ptr<const TlsClientConfig>> build_tls_client(TlsClientOptions options,
                                                                                   X509_STORE* roots) {
  auto config = std::make_shared<TlsClientConfig>();
  config->context_.reset(SSL_CTX_new(TLS_method()));
  SSL_CTX* ctx = config->context_.get();
  if (ctx == nullptr)
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kContext), kuvo_common::library_error())));
  if (auto applied = apply_fingerprint(ctx, options); !applied) return std::unexpected(applied.error());

  // REALITY also turns off the library's chain check; tls_connect checks the pin after the
  // handshake instead. No roots are loaded on this path, and a `roots` argument is ignored.
  if (options.insecure || options.reality) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (roots != nullptr) {
      // The context takes over one reference to the store it is given. The extra one keeps the
      // caller's own valid; a store loaded here is released to the context instead.
      X509_STORE_up_ref(roots);
      SSL_CTX_set_cert_store(ctx, roots);
    } else {
      auto loaded = load_program_roots();
      if (!loaded) return std::unexpected(loaded.error());
      SSL_CTX_set_cert_store(ctx, loaded->store.release());
    }
  }

  // Created even without resumption, because sessions() dereferences it unconditionally.
  config->sessions_ = std::make_shared<TlsSessionStore>();
  SSL_CTX_set_ex_data(ctx, store_index(), new StoreReference(config->sessions_));
  if (options.resumption) {
    // The library keeps no sessions of its own in this mode, so the callback is what saves them.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, remember_session);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  // Moved last, since the steps above still read the options.
  config->options_ = std::move(options);
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

// The pointer is borrowed and stays valid while the connection's context lives. Null means that
// the context's slot was never filled.
TlsSessionStore* session_store_of(const SSL* ssl) {
  const auto* reference =
      static_cast<const StoreReference*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
  return reference ? reference->get() : nullptr;
}

}  // namespace kuvo_tls
