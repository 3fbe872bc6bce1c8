// The peer's in-process identity is one our BoringSSL client can take as its only root:
// it verifies for quic.test and 127.0.0.1, and for nothing else.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/quic_peer/test_identity.h"

namespace quic_peer {
namespace {

bssl::UniquePtr<X509> parse(const std::string& pem) {
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return bssl::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf` against a store holding only `root`, for a name or an address.
bool verifies(X509* leaf, X509* root, const char* name, const char* address) {
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  bssl::UniquePtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
  X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  if (name) X509_VERIFY_PARAM_set1_host(param, name, std::strlen(name));
  if (address) X509_VERIFY_PARAM_set1_ip_asc(param, address);
  return X509_verify_cert(context.get()) == 1;
}

TEST(QuicPeerIdentity, BoringSslTrustsItForItsNameAndAddressOnly) {
  auto identity = make_test_identity();
  auto other = make_test_identity();
  ASSERT_TRUE(identity && other);
  auto cert = parse(identity->cert_pem);
  auto other_cert = parse(other->cert_pem);
  ASSERT_TRUE(cert && other_cert);
  struct Case {
    const char* name;
    const char* address;
    X509* root;
    bool ok;
  };
  const Case cases[] = {
      {"quic.test", nullptr, cert.get(), true},        {nullptr, "127.0.0.1", cert.get(), true},
      {"other.test", nullptr, cert.get(), false},      {nullptr, "127.0.0.2", cert.get(), false},
      {"quic.test", nullptr, other_cert.get(), false},  // another identity is no root for it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifies(cert.get(), c.root, c.name, c.address), c.ok)
        << (c.name ? c.name : "") << (c.address ? c.address : "");
  }
  EXPECT_NE(identity->key_pem.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace quic_peer
