// The one extra trust anchor of the test-only engine build (kuvoengine-testroot): the
// committed test root of tests/fixtures/test-root. Never linked into a shipped program.
#include <cstdint>
#include <span>

#include "kuvo-tls/root_store.h"

namespace kuvo_tls {
namespace {

constexpr std::uint8_t kTestRoot[] = {
#include "kuvo-tls/test_root_der.inc"
};
constexpr std::span<const std::uint8_t> kTestRoots[] = {kTestRoot};

}  // namespace

std::span<const std::span<const std::uint8_t>> extra_trust_roots() { return kTestRoots; }

}  // namespace kuvo_tls
