/*
 * Stateless arithmetic for pixel snapping, scroll thumbs and icon scale. scroll_thumb_on_track
 * works out a thumb once; thumb_position then maps a list offset to a place on the track, and
 * dragged_offset maps a drag back to an offset.
 */
#include "src/app/ui_geometry.h"

#include <algorithm>
#include <cmath>

namespace kuvo_client {
namespace {

constexpr double kMinThumbLength = 24;

}  // namespace

double snap_to_pixels(double value, double scale) {
  // Written as a negation so that a NaN scale is caught too.
  if (!(scale > 0) || !std::isfinite(value)) return value;
  return std::round(value * scale) / scale;  // std::round: halves away from zero
}

ScrollThumb scroll_thumb(double visible, double content) {
  return scroll_thumb_on_track(visible, content, visible, 0);
}

ScrollThumb scroll_thumb_on_track(double visible, double content, double track, double start) {
  ScrollThumb thumb;
  // 844 visible of 1688 on a track of 844 gives 422. Empty content takes the minimum and avoids
  // dividing by zero.
  thumb.length = content > 0 ? std::max(kMinThumbLength, visible / content * track) : kMinThumbLength;
  thumb.max_scroll = content - visible;
  thumb.travel = track - thumb.length;
  thumb.start = start;
  return thumb;
}

double thumb_position(const ScrollThumb& thumb, double offset) {
  if (!(thumb.max_scroll > 0) || !(thumb.travel > 0)) return thumb.start;
  return thumb.start - offset * thumb.travel / thumb.max_scroll;
}

double dragged_offset(const ScrollThumb& thumb, double offset, double moved) {
  if (!(thumb.travel > 0) || !(thumb.max_scroll > 0)) return offset;
  // Offsets are negative downwards, hence the sign changes. With travel 422 and max_scroll 844, a
  // drag of 100 from 0 scrolls 200 and returns -200.
  const double scrolled =
      std::clamp(-offset + moved * thumb.max_scroll / thumb.travel, 0.0, thumb.max_scroll);
  return -scrolled;
}

double icon_scale(double width, double height, double viewbox_width, double viewbox_height) {
  const double across = width / viewbox_width;
  const double down = height / viewbox_height;
  // NaN is sorted out first because std::min would return it or not depending on argument order.
  if (std::isnan(across)) return std::isnan(down) ? 0 : down;
  if (std::isnan(down)) return across;
  return std::min(across, down);
}

}  // namespace kuvo_client
