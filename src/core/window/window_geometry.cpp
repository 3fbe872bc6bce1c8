/*
 * Pure functions that turn screens, scales and pointer movement into window rectangles. Sizes pass
 * through size_for_scale, so the proportions hold up to rounding, and an edge drag is first
 * reduced to one scale before its rectangle is built.
 */
#include "src/core/window/window_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kuvo_client {
namespace {

int rounded(double value) {
  // NaN is caught here because no comparison would stop it, and converting it to int is undefined,
  // as it is for values beyond INT_MAX.
  if (std::isnan(value) || value <= 0) return 0;
  const double r = std::round(value);
  return r >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(r);
}

}  // namespace

double clamp_scale(double scale) { return std::clamp(scale, kMinScale, kMaxScale); }

QSize size_for_scale(double scale) { return {rounded(kBaseWidth * scale), rounded(kBaseHeight * scale)}; }

double max_fit_scale(std::optional<QSize> usable) {
  if (!usable) return 0;
  return clamp_scale(std::min(usable->width() / kBaseWidth, usable->height() / kBaseHeight));
}

// For 1920 × 1080 the height decides: 0.91 · 1080 / 889 ≈ 1.106, a window of 714 × 983. A user
// scale of 2.5 is cut to 1080 / 889 ≈ 1.215 there.
double fit_scale(std::optional<QSize> usable, std::optional<double> user_scale) {
  double scale = 1.0;
  if (usable)
    scale = clamp_scale(
        std::min(kFitShare * usable->height() / kBaseHeight, kFitShare * usable->width() / kBaseWidth));
  if (user_scale) scale = clamp_scale(std::min(*user_scale, max_fit_scale(usable)));
  return scale;
}

// A 714 × 983 window in 1920 × 1080 at the origin lands at (603, 48).
QPoint centred_position(QRect area, QSize window) {
  const int dx = (area.width() - window.width()) / 2;
  const int dy = (area.height() - window.height()) / 2;
  return {dx >= 1 ? area.x() + dx : area.x(), dy >= 1 ? area.y() + dy : area.y()};
}

QRect edge_resize_geometry(std::string_view edge, const ResizeStart& start, QPoint pointer,
                           double fit_limit) {
  const int dx = pointer.x() - start.pointer.x();
  const int dy = pointer.y() - start.pointer.y();
  const int w0 = start.size.width();
  const int h0 = start.size.height();
  // Width and height by the edge's word; any word not in the table is the north-west corner.
  int width = w0 - dx;
  int height = h0 - dy;
  if (edge == "e" || edge == "w") height = h0;
  if (edge == "n" || edge == "s") width = w0;
  if (edge == "e" || edge == "se" || edge == "ne") width = w0 + dx;
  if (edge == "s" || edge == "se" || edge == "sw") height = h0 + dy;
  // Dragging past the opposite edge makes a side zero or negative; it counts as one pixel and the
  // clamp then gives the smallest scale.
  const double sx = std::max(width, 1) / kBaseWidth;
  const double sy = std::max(height, 1) / kBaseHeight;
  // A side follows its own axis, a corner the smaller ratio: "se" moved by (100, 50) from 646 ×
  // 889 gives min(1.155, 1.056), so 682 × 939.
  double scale = edge == "e" || edge == "w" ? sx : edge == "n" || edge == "s" ? sy : std::min(sx, sy);
  scale = std::min(clamp_scale(scale), std::max(fit_limit, kMinScale));
  // The final size, not the raw drag, sets the shift below: "w" pulled 100 to the left from 646 ×
  // 889 gives 746 × 1027, if the limit allows, and x moves by -100.
  const QSize size = size_for_scale(scale);
  // The dragged side moves; the opposite one stays (judged by the word as given).
  const int x = edge.find('w') != std::string_view::npos ? start.position.x() + (w0 - size.width())
                                                         : start.position.x();
  const int y = edge.find('n') != std::string_view::npos ? start.position.y() + (h0 - size.height())
                                                         : start.position.y();
  return {QPoint(x, y), size};
}

}  // namespace kuvo_client
