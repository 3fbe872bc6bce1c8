/*
 * Opens a TLS connection over a connected socket and returns a stream once the handshake is
 * complete. new_connection prepares the library's object from the shared config; tls_connect then
 * drives the handshake in a loop, in which the library works on memory buffers while flush and
 * fill move bytes to and from the socket. With REALITY the first step runs under a hook, its
 * output is checked before anything is sent, and the server's pin is checked at the end. Failures
 * before the handshake name the setup step, and later ones pass through one text builder that can
 * add a clock hint.
 */
#include "kuvo-tls/tls_connect.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-tls/reality_hook.h"
#include "kuvo-tls/tls_stream_state.h"
#include "kuvo-tls/tls_texts.h"
#include "kuvo-tls/utc_text.h"

namespace kuvo_tls {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

EngineError other(std::string_view format, std::string_view detail) {
  return EngineError::other(fmt::format(fmt::runtime(format), detail));
}

// Everything of tls_connect that happens before the first byte goes out.
EngineResult<bssl::UniquePtr<SSL>> new_connection(const TlsClientConfig& config, const std::string& name) {
  const auto& options = config.options();
  bssl::UniquePtr<SSL> ssl(SSL_new(config.context()));
  if (!ssl) return std::unexpected(other(texts::kConnection, kuvo_common::library_error()));
  // c_str() would end the name at the NUL, so "a\0b" would be sent and verified as "a".
  if (name.find('\0') != std::string::npos) return std::unexpected(other(texts::kSni, texts::kNulInName));
  if (!SSL_set_tlsext_host_name(ssl.get(), name.c_str()))
    return std::unexpected(other(texts::kSni, kuvo_common::library_error()));
  if (options.reality) attach_reality_state(ssl.get(), options.reality);
  // When the library does not verify the chain there is no name to check either, so none is set.
  if (!options.insecure && !options.reality) {
    // An address is checked against the certificate's addresses, a name against its names.
    const bool set = kuvo_common::IpAddr::parse(name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1
                         : SSL_set1_host(ssl.get(), name.c_str()) == 1;
    if (!set) return std::unexpected(verify_name_error(kuvo_common::library_error()));
  }
  if (options.alps && !add_alps(ssl.get(), *options.alps))
    return std::unexpected(other(texts::kFingerprint, kuvo_common::library_error()));
  SSL_set_enable_ech_grease(ssl.get(), 1);
  if (options.resumption) {
    // Taking a session removes it from the store, so it is offered at most once, even if it is
    // skipped below or the handshake fails. The connection holds its own reference, so this one is
    // freed in every case; freeing null does nothing.
    SSL_SESSION* session = take_session(config.sessions(), name);
    // A REALITY connection must draw a fresh session id to seal: never an id-based one.
    if (session != nullptr && !(options.reality && !SSL_SESSION_has_ticket(session)))
      SSL_set_session(ssl.get(), session);
    SSL_SESSION_free(session);
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

// The handshake failure as the library reports it, with the clock hint when it fits.
std::string handshake_failure(const SSL* ssl, const std::string& transport_text,
                              const kuvo_common::runtime::Clock* clock) {
  std::string text = "TLS handshake failed";
  const long verified = SSL_get_verify_result(ssl);
  // With verification off, the stored result says nothing about why the handshake failed, so it is
  // left out.
  if (verified != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE)
    text += fmt::format(": cert verification failed - {}", X509_verify_cert_error_string(verified));
  text += ' ';
  text += transport_text.empty() ? kuvo_common::library_error() : transport_text;
  // The hint depends on the library's English wording. An expired certificate puts "certificate
  // has expired" into the text, and the user is then shown this machine's UTC time to compare.
  // Without a clock in the options, the system clock is used.
  if (text.find("not yet valid") != std::string::npos || text.find("has expired") != std::string::npos) {
    const std::string now = clock ? fmt_utc_now(*clock) : fmt_utc(std::chrono::system_clock::now());
    text = fmt::format(fmt::runtime(texts::kClockHint), text, now);
  }
  return text;
}

}  // namespace

bool add_alps(SSL* ssl, std::string_view protocol) {
  return SSL_add_application_settings(ssl, reinterpret_cast<const std::uint8_t*>(protocol.data()),
                                      protocol.size(), nullptr, 0) == 1;
}

EngineError verify_name_error(std::string library_text) {
  return EngineError::other(fmt::format(fmt::runtime(texts::kVerifyName), library_text));
}

// The parameters are taken by value so that the config and the name stay alive in the coroutine's
// frame across the awaits.
asio::awaitable<EngineResult<std::unique_ptr<TlsStream>>> tls_connect(
    std::shared_ptr<const TlsClientConfig> config, std::string server_name, asio::ip::tcp::socket socket,
    TlsConnectOptions options) {
  auto ssl = new_connection(*config, server_name);
  if (!ssl) co_return std::unexpected(ssl.error());
  auto state =
      std::make_unique<TlsStream::State>(std::move(*ssl), std::move(socket), std::move(options.observer));
  // This raw pointer stays valid when `state` moves into the stream, since the object it points
  // into does not move.
  SSL* connection = state->ssl.get();
  const RealityState* reality = reality_state_of(connection);

  bool first_step = true;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by another
    // connection could be taken for a failure of this step.
    ERR_clear_error();
    int result = 0;
    if (first_step && reality) {
      // Armed on this thread for this one synchronous call only.
      RealityDraws draws{.ssl = connection};
      {
        // The inner block ends the arming as soon as the call returns, before the flight is
        // inspected and before an await could let other work run on this thread.
        RealityArm arm(&draws);
        result = SSL_do_handshake(connection);
      }
      const std::uint8_t* flight = nullptr;
      std::size_t length = 0;
      // This looks at the queued bytes without consuming them. The check comes before the first
      // flush, so a hello that fails it is never sent.
      BIO_mem_contents(state->outbound, &flight, &length);
      if (!first_flight_sealed({flight, length}, draws))
        co_return std::unexpected(EngineError::other(std::string(texts::kRealityFirstFlight)));
    } else {
      result = SSL_do_handshake(connection);
    }
    first_step = false;
    const int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(connection, result);
    // The error queue is this thread's: read it before the next await moves the task.
    std::string library_text =
        code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ ? "" : kuvo_common::library_error();
    // Flushed whatever the result: a finished handshake may still have its last message queued,
    // and a failed one may have an alert for the peer.
    auto sent = co_await state->flush();
    // Success needs both parts. If the handshake is done but the flush failed, the flush's error
    // is reported.
    if (result == 1 && sent) break;
    std::string transport_text = !sent ? sent.error().text() : library_text;
    // The library needs more input. If the peer has already ended, this becomes an unexpected end
    // of file; otherwise fill brings more bytes and the loop steps again. Other codes fall through
    // with the library's text.
    if (code == SSL_ERROR_WANT_READ && sent) {
      if (state->peer_ended) {
        transport_text = kuvo_common::IoError::of_kind(kuvo_common::IoErrorKind::UnexpectedEof).text();
      } else if (auto filled = co_await state->fill(); filled) {
        continue;
      } else {
        transport_text = filled.error().text();
      }
    }
    // Some failures leave no entry in the error queue, so the name of the code stands in for the
    // text.
    if (transport_text.empty()) transport_text = SSL_error_description(code);
    co_return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(texts::kHandshake),
                                       handshake_failure(connection, transport_text, options.clock.get()))));
  }
  // The library did not verify the certificate chain in this mode, so the stream is withheld until
  // the pin check passes.
  if (reality) {
    if (auto pinned = check_reality_pin(connection, *reality); !pinned)
      co_return std::unexpected(pinned.error());
  }
  co_return std::make_unique<TlsStream>(std::move(state));
}

}  // namespace kuvo_tls
