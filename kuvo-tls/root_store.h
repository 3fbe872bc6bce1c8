#pragma once
// The engine's trust anchors: the embedded public roots, never the system's store.
#include <openssl/base.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"

namespace kuvo_tls {

struct X509StoreFree {
  void operator()(X509_STORE* store) const;
};
using RootStore = std::unique_ptr<X509_STORE, X509StoreFree>;

// The embedded roots in DER form.
std::span<const std::span<const std::uint8_t>> embedded_roots();

struct RootSet {
  RootStore store;
  std::size_t added = 0;  // certificates the store took
};

// Extra roots of the test-only engine build (kuvo-tls/testroot), which alone defines
// this; in every other program it is absent and the embedded roots are all there is.
[[gnu::weak]] std::span<const std::span<const std::uint8_t>> extra_trust_roots();

// The roots every verifying config trusts: the embedded ones and the extra ones.
kuvo_common::EngineResult<RootSet> load_program_roots();

// A store of the embedded roots plus `extra` (DER). Undecodable or refused certificates
// are skipped.
kuvo_common::EngineResult<RootSet> load_root_store(std::span<const std::span<const std::uint8_t>> extra = {});

}  // namespace kuvo_tls
