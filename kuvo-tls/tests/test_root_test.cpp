// The test-only build trusts exactly one root more than the embedded set.
#include <gtest/gtest.h>

#include "kuvo-tls/root_store.h"

namespace kuvo_tls {
namespace {

TEST(TestRootBuild, TrustsOneRootMore) {
  ASSERT_TRUE(extra_trust_roots != nullptr);
  const auto loaded = load_program_roots();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->added, embedded_roots().size() + 1);
}

}  // namespace
}  // namespace kuvo_tls
