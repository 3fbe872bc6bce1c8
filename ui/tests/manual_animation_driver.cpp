#include "ui/tests/manual_animation_driver.h"

#include <QCoreApplication>
#include <algorithm>

namespace kuvo_ui_bench {

void ManualAnimationDriver::advance_by(qint64 ms) {
  while (ms > 0) {
    // Animations start from posted events: a frame first delivers them, as a real one would.
    QCoreApplication::processEvents();
    const qint64 step = std::min(ms, kFrameMs);
    elapsed_ += step;
    ms -= step;
    advance();
  }
}

}  // namespace kuvo_ui_bench
