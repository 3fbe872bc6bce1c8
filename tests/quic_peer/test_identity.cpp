/*
 * Builds a new P-256 key and a self-signed version 3 certificate in memory and returns both as PEM
 * text. The key comes first, because the certificate takes its public half and is signed with its
 * private half. The certificate's fields are set in one chain that stops at the first negative
 * GnuTLS code. A failure at any checked step becomes an Identity error that names the step.
 */
#include "tests/quic_peer/test_identity.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>

namespace quic_peer {

namespace {

constexpr std::time_t kValidBefore = 3600;           // an hour of clock skew
constexpr std::time_t kValidAfter = 10 * 24 * 3600;  // ten days

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};

std::unexpected<PeerError> failed(const char* step, int rc) {
  return std::unexpected(PeerError{PeerErrorKind::Identity, std::string(step) + ": " + gnutls_strerror(rc)});
}

// Copies the text out and frees the buffer GnuTLS allocated, so the datum must not be read
// afterwards.
std::string take_pem(gnutls_datum_t& datum) {
  std::string pem(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return pem;
}

}  // namespace

std::expected<PeerIdentity, PeerError> make_test_identity() {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return failed("key", rc);
  // Owned from here on, so every later return frees the key.
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return failed("key generation", rc);
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return failed("certificate", rc);
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);
  const std::time_t now = std::time(nullptr);
  // The serial is the same for each identity; two of them differ by their key.
  const std::array<unsigned char, 4> serial{0x01, 0x51, 0x1c, 0x7e};
  // The address goes into the certificate as four raw bytes, not as text.
  const std::array<unsigned char, 4> loopback{127, 0, 0, 1};
  const std::size_t name_length = std::strlen(kTestServerName);
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), now - kValidBefore);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), now + kValidAfter);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kTestServerName,
                                       name_length);
  }
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kTestServerName, name_length,
                                              GNUTLS_FSAN_APPEND);
  }
  if (rc >= 0) {
    // Appending keeps the DNS name set just before; a client may check either one.
    rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, loopback.data(),
                                              loopback.size(), GNUTLS_FSAN_APPEND);
  }
  // Not a certificate authority; -1 leaves the path length out.
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
  // Certificate signing too: a verifier finds a self-signed root's issuer (itself) only
  // through a key allowed to sign certificates.
  if (rc >= 0)
    rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  // Signing comes last because the signature covers the fields set above. The certificate is
  // passed as its own issuer, which makes it self-signed.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return failed("certificate fields", rc);

  gnutls_datum_t cert_pem{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &cert_pem); rc < 0) {
    return failed("certificate export", rc);
  }
  // The certificate's buffer is released here, before the key export can fail and return.
  PeerIdentity identity{.cert_pem = take_pem(cert_pem), .key_pem = {}};
  gnutls_datum_t key_pem{};
  if (rc = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &key_pem); rc < 0) {
    return failed("key export", rc);
  }
  identity.key_pem = take_pem(key_pem);
  return identity;
}

}  // namespace quic_peer
