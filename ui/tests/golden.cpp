/*
 * Decides whether a screenshot matches a stored PNG by the share of pixels that differ, and leaves
 * pictures on disk when it does not. match_golden loads the golden, takes the counts from
 * compare_images and turns them into a share; the difference image is built only after that share
 * fails. Both passes judge a pixel by close_enough, so for images of equal size the magenta marks
 * are the pixels that were counted.
 */
#include "ui/tests/golden.h"

#include <fmt/format.h>

#include <QColor>
#include <QDir>
#include <cstdlib>

namespace kuvo_ui_bench {
namespace {

bool close_enough(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) <= kChannelTolerance &&
         std::abs(qGreen(a) - qGreen(b)) <= kChannelTolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= kChannelTolerance &&
         std::abs(qAlpha(a) - qAlpha(b)) <= kChannelTolerance;
}

QImage difference_image(const QImage& shot, const QImage& golden) {
  QImage diff(shot.size(), QImage::Format_ARGB32);
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      // A golden smaller than the shot has no pixel here; valid() turns that area magenta instead
      // of reading outside the image.
      const bool same = golden.valid(x, y) && close_enough(shot.pixel(x, y), golden.pixel(x, y));
      // Matching pixels fade to a quarter of their grey, so white becomes 63 and magenta stands
      // out.
      diff.setPixel(
          x, y,
          same ? qRgb(qGray(shot.pixel(x, y)) / 4, qGray(shot.pixel(x, y)) / 4, qGray(shot.pixel(x, y)) / 4)
               : qRgb(255, 0, 255));
    }
  return diff;
}

}  // namespace

GoldenDifference compare_images(const QImage& shot, const QImage& golden) {
  GoldenDifference result;
  result.total = static_cast<qint64>(shot.width()) * shot.height();
  // Pixels of differently sized images have no fixed partners, so the whole shot counts as
  // differing.
  if (shot.size() != golden.size()) {
    result.differing = result.total;
    return result;
  }
  const QImage a = shot.convertToFormat(QImage::Format_ARGB32);
  const QImage b = golden.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (!close_enough(a.pixel(x, y), b.pixel(x, y))) ++result.differing;
  return result;
}

std::expected<void, std::string> match_golden(const QImage& shot, const QString& name,
                                              const QString& source_dir, const QString& diff_dir) {
  const QString path = QDir(source_dir).filePath(QStringLiteral("ui/tests/golden/%1.png").arg(name));
  const QImage golden(path);
  if (golden.isNull())
    return std::unexpected("no golden at " + path.toStdString() + " (scripts/ui-golden makes it)");
  const GoldenDifference difference = compare_images(shot, golden);
  // The first test keeps an empty shot from dividing by zero and makes it a mismatch. A 646 by 889
  // shot has 574294 pixels, so 1148 may differ and 1149 may not.
  if (difference.total > 0 &&
      static_cast<double>(difference.differing) / difference.total <= kMaxDifferingShare)
    return {};
  QDir().mkpath(diff_dir);
  const QImage shot_argb = shot.convertToFormat(QImage::Format_ARGB32);
  shot_argb.save(QDir(diff_dir).filePath(name + ".png"));
  difference_image(shot_argb, golden.convertToFormat(QImage::Format_ARGB32))
      .save(QDir(diff_dir).filePath(name + "-diff.png"));
  return std::unexpected(fmt::format("{} of {} pixels differ from {} (shot and difference in {})",
                                     difference.differing, difference.total, path.toStdString(),
                                     diff_dir.toStdString()));
}

}  // namespace kuvo_ui_bench
