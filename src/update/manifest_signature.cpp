/*
 * Checks an Ed25519 signature over a manifest with OpenSSL. The key arrives as hex and the
 * signature as base64; both are decoded and held to their exact lengths before OpenSSL sees them.
 * The decoders report bad input as an empty vector, which the length checks then turn into an
 * error.
 */
#include "src/update/manifest_signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace kuvo_update {
namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Accepts both letter cases, so "fF" gives 255. An odd length or a single bad character voids the
// whole result instead of returning the part decoded so far.
std::vector<unsigned char> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  if (hex.size() % 2 != 0) return {};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

// Strict base64 (surrounding whitespace allowed, as a signature file may end in a newline).
std::vector<unsigned char> from_base64(std::string_view text) {
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty() || text.size() % 4 != 0) return {};
  std::vector<unsigned char> out(text.size() / 4 * 3);
  // EVP_DecodeBlock counts three bytes for each group of four characters, padding included, so the
  // padding has to be taken off afterwards. A 64-byte signature is 88 characters: 66 bytes are
  // reported, and the closing "==" brings that down to 64.
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // The longer ending is tested first, because text ending in "==" also ends in "=".
  if (text.ends_with("=="))
    size -= 2;
  else if (text.ends_with("="))
    size -= 1;
  out.resize(size);
  return out;
}

// These deleters let the early returns below release the OpenSSL objects.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
}  // namespace

std::expected<void, std::string> verify_manifest_signature(std::string_view manifest,
                                                           std::string_view signature_base64,
                                                           std::string_view public_key_hex) {
  const auto raw_key = from_hex(public_key_hex);
  if (raw_key.size() != kKeyBytes) return std::unexpected(std::string("ключ обновлений неверен"));
  const auto signature = from_base64(signature_base64);
  if (signature.size() != kSignatureBytes)
    return std::unexpected(std::string("подпись не в base64 или не той длины"));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_key.data(), raw_key.size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL rejects a
  // separate digest for it.
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected(std::string("ключ обновлений неверен"));
  // Ed25519 needs the whole message in one call. Only 1 means a match: a mismatch gives 0 and
  // other errors can be negative, so testing for non-zero would accept failures.
  if (EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) != 1)
    return std::unexpected(std::string("подпись не подходит"));
  return {};
}

}  // namespace kuvo_update
