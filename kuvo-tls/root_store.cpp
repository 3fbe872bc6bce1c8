/*
 * Builds the certificate store that verification trusts. The embedded DER roots go in first, then
 * any extra ones, and each accepted certificate is counted. Bad entries are skipped, but a store
 * with no certificate at all is an error.
 */
#include "kuvo-tls/root_store.h"

#include <fmt/format.h>
#include <openssl/x509.h>

#include <array>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-tls/tls_texts.h"

namespace kuvo_tls {
namespace {

// The list is included twice with different macros: first to define one array per root, then to
// collect spans over them.
#define KUVO_ROOT(index, ...) constexpr std::uint8_t kRoot##index[] = {__VA_ARGS__};
#include "kuvo-tls/roots/embedded_roots.inc"
#undef KUVO_ROOT

#define KUVO_ROOT(index, ...) std::span<const std::uint8_t>(kRoot##index),
constexpr std::span<const std::uint8_t> kRoots[] = {
#include "kuvo-tls/roots/embedded_roots.inc"
};
#undef KUVO_ROOT

// Adds one DER certificate; false when it does not decode or the store refuses it.
bool add_der(X509_STORE* store, std::span<const std::uint8_t> der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const std::uint8_t* cursor = der.data();
  bssl::UniquePtr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  const bool added = certificate && X509_STORE_add_cert(store, certificate.get()) == 1;
  // Otherwise a skipped certificate's error would stay queued and could be taken for a later
  // failure.
  ERR_clear_error();
  return added;
}

}  // namespace

void X509StoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

std::span<const std::span<const std::uint8_t>> embedded_roots() { return kRoots; }

kuvo_common::EngineResult<RootSet> load_root_store(std::span<const std::span<const std::uint8_t>> extra) {
  RootSet roots{RootStore(X509_STORE_new()), 0};
  if (!roots.store)
    return std::unexpected(kuvo_common::EngineError::other(
        fmt::format(fmt::runtime(texts::kRootStore), kuvo_common::library_error())));
  for (const auto der : embedded_roots()) roots.added += add_der(roots.store.get(), der) ? 1 : 0;
  for (const auto der : extra) roots.added += add_der(roots.store.get(), der) ? 1 : 0;
  if (roots.added == 0) return std::unexpected(kuvo_common::EngineError::other(std::string(texts::kNoRoots)));
  return roots;
}

kuvo_common::EngineResult<RootSet> load_program_roots() {
  // The weak function's address is null unless the program links a definition.
  if (extra_trust_roots == nullptr) return load_root_store();
  return load_root_store(extra_trust_roots());
}

}  // namespace kuvo_tls
