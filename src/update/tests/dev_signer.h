#pragma once
// Signs bytes with the development release key's private half (tests/update/), as the
// release process does with the real one: base64 Ed25519.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kuvo_update::testing {

inline std::string sign_with_dev_key(std::string_view bytes) {
  FILE* file = std::fopen(KUVO_DEV_UPDATE_KEY, "r");
  if (!file) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  const bool signed_ok =
      key && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!signed_ok) return {};
  std::string text(88, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), signature, 64);
  return text;
}

}  // namespace kuvo_update::testing
