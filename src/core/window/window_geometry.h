#pragma once
// The main window's arithmetic: its content is laid out for 646 × 889 and scaled, so
// every size is a scale within [0.6, 3.0] of that base.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>
#include <string_view>

namespace kuvo_client {

inline constexpr double kBaseWidth = 646;
inline constexpr double kBaseHeight = 889;
inline constexpr double kMinScale = 0.6;
inline constexpr double kMaxScale = 3.0;
// The share of the usable screen a fitted window takes.
inline constexpr double kFitShare = 0.91;

double clamp_scale(double scale);
// round(646·s) × round(889·s): halves away from zero, negatives 0, saturating.
QSize size_for_scale(double scale);
// min(W/646, H/889) clamped; 0 for an unknown screen.
double max_fit_scale(std::optional<QSize> usable);
// The scale a window is fitted to: 91 % of the usable screen, or the user's own scale
// as far as the screen allows; 1.0 without a screen.
double fit_scale(std::optional<QSize> usable, std::optional<double> user_scale);
// The window centred in the area (the area's corner when it does not fit by a pixel).
QPoint centred_position(QRect area, QSize window);

struct ResizeStart {
  QPoint pointer;
  QSize size;
  QPoint position;
};

// The window's geometry while an edge or corner ("n", "se", …; anything else is the
// north-west corner) is dragged to `pointer`: the opposite edge stays put.
QRect edge_resize_geometry(std::string_view edge, const ResizeStart& start, QPoint pointer, double fit_limit);

}  // namespace kuvo_client
