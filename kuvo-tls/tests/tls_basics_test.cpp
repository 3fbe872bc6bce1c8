// The embedded roots and the wall-time text of the clock-skew hint.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-tls/root_store.h"
#include "kuvo-tls/utc_text.h"

namespace kuvo_tls {
namespace {

using namespace std::chrono;

// d2i_X509 moves the cursor past what it parsed, so a cursor at the end of the entry shows that
// nothing trails the certificate.
TEST(EmbeddedRoots, EveryRootDecodesAndIsAdded) {
  const auto roots = embedded_roots();
  ASSERT_GT(roots.size(), 100u);
  for (const auto der : roots) {
    const std::uint8_t* cursor = der.data();
    bssl::UniquePtr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    EXPECT_TRUE(certificate);
    EXPECT_EQ(cursor, der.data() + der.size());
  }
  const auto loaded = load_root_store();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->added, roots.size());
}

// With no extra roots linked in, the loader that programs use has to add the same number as the
// embedded set.
TEST(EmbeddedRoots, ProgramsTrustOnlyTheEmbeddedSet) {
  EXPECT_TRUE(extra_trust_roots == nullptr);
  const auto loaded = load_program_roots();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->added, embedded_roots().size());
}

TEST(EmbeddedRoots, UndecodableExtraIsSkipped) {
  // The header announces a sequence of three content bytes, but two follow, so decoding runs out
  // of input. Loading still succeeds, and the count stays that of the embedded set.
  const std::uint8_t junk[] = {0x30, 0x03, 0x01, 0x02};
  const std::span<const std::uint8_t> extra[] = {junk};
  const auto loaded = load_root_store(extra);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->added, embedded_roots().size());
}

TEST(UtcText, MinutePrecisionAndEpochFloor) {
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Seconds are cut off, not rounded: 23:59:59 on 31 December stays 23:59 instead of rolling into
  // the next year. Times before 1970, even by one second, give the epoch's text.
  const Case cases[] = {
      {sys_days{2026y / March / 5} + 7h + 8min + 9s, "2026-03-05 07:08 UTC"},
      {sys_days{2026y / December / 31} + 23h + 59min + 59s, "2026-12-31 23:59 UTC"},
      {sys_days{1969y / July / 20} + 20h + 17min, "1970-01-01 00:00 UTC"},
      {sys_days{1970y / January / 1} - 1s, "1970-01-01 00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_utc(c.at), c.text);
}

TEST(UtcText, ReadsTheGivenClock) {
  kuvo_common::runtime::ManualClock clock;
  EXPECT_EQ(fmt_utc_now(clock), fmt_utc(clock.wall_now()));
}

}  // namespace
}  // namespace kuvo_tls
