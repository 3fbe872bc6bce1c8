// The gallery against its golden, and the comparison rule itself.
#include <gtest/gtest.h>

#include "ui/tests/golden.h"
#include "ui/tests/ui_harness.h"

namespace kuvo_ui_bench {
namespace {

TEST(Golden, ToleratesSmallChannelNoiseAndFewPixelsOnly) {
  QImage golden(100, 100, QImage::Format_ARGB32);
  golden.fill(qRgb(100, 100, 100));
  QImage noisy = golden;
  noisy.fill(qRgb(108, 92, 100));  // every channel within 8
  EXPECT_EQ(compare_images(noisy, golden).differing, 0);

  // A channel value of 109 is 9 away from 100, one past the noise accepted above, so each of the
  // 20 changed pixels counts.
  QImage spotted = golden;
  for (int i = 0; i < 20; ++i) spotted.setPixel(i, 0, qRgb(109, 100, 100));  // 0.2 %
  EXPECT_EQ(compare_images(spotted, golden).differing, 20);
  // The colour is the same but the size is not, and all 50 x 50 = 2500 pixels of the smaller image
  // count as differing.
  EXPECT_EQ(compare_images(golden.scaled(50, 50), golden).differing, 2500);
}

TEST(Gallery, MatchesItsGolden) {
  auto harness = UiHarness::from_url(QUrl(QString(kGalleryUrl)));
  // ASSERT ends the test here, since the lines below dereference the harness.
  ASSERT_TRUE(harness) << harness.error();
  (*harness)->advance(100);
  const auto matched = match_golden((*harness)->grab(), "gallery", QStringLiteral(KUVO_SOURCE_DIR),
                                    QStringLiteral(KUVO_BINARY_DIR "/ui-diff"));
  EXPECT_TRUE(matched) << matched.error();
}

}  // namespace
}  // namespace kuvo_ui_bench
