#pragma once
// Golden images: a shot matches its golden when at most 0.2 % of its pixels have a
// channel more than 8 away. A mismatch writes the shot and a difference image to
// build/ui-diff for a person to look at; only scripts/ui-golden rewrites goldens.
#include <QImage>
#include <QString>
#include <expected>
#include <string>

namespace kuvo_ui_bench {

inline constexpr int kChannelTolerance = 8;
inline constexpr double kMaxDifferingShare = 0.002;

struct GoldenDifference {
  qint64 differing = 0;
  qint64 total = 0;
};

// Counts the pixels of `shot` with a channel more than the tolerance from `golden`;
// images of different sizes differ everywhere.
GoldenDifference compare_images(const QImage& shot, const QImage& golden);

// Compares `shot` with ui/tests/golden/<name>.png under `source_dir`; on a mismatch
// writes <name>.png and <name>-diff.png into `diff_dir` and says why.
std::expected<void, std::string> match_golden(const QImage& shot, const QString& name,
                                              const QString& source_dir, const QString& diff_dir);

}  // namespace kuvo_ui_bench
