/*
 * Turns a screen size into one scale factor and carries that factor as text, which
 * read_scale_setting accepts only when the whole of it is a positive, finite number.
 */
#include "src/app/ui_scale.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kuvo_client {
namespace {

constexpr float kScreenShare = 0.91f;
constexpr float kLeast = 0.6f;
constexpr float kMost = 3.0f;

}  // namespace

float initial_ui_scale(std::optional<QSize> screen) {
  if (!screen) return 1.0f;
  const float across = kScreenShare * static_cast<float>(screen->width()) / kDesignWidth;
  const float down = kScreenShare * static_cast<float>(screen->height()) / kDesignHeight;
  // 1920 × 1080 gives about 2.70 across and 1.1055 down; the smaller one fits both ways.
  float scale = std::isnan(across) ? down : std::isnan(down) ? across : std::min(across, down);
  return std::min(std::max(scale, kLeast), kMost);
}

std::string scale_text(float scale) { return fmt::format("{}", scale); }

std::optional<float> read_scale_setting(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* end = value + std::strlen(value);
  float scale = 0;
  const auto [stop, error] = std::from_chars(value, end, scale);
  // "1.5x" stops short of end and is refused; !(scale > 0) also catches NaN.
  if (error != std::errc() || stop != end || !(scale > 0) || std::isinf(scale)) return std::nullopt;
  return scale;
}

}  // namespace kuvo_client
