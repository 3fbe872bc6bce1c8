#pragma once
// The screens' shared arithmetic: whole device pixels for design lengths, the scroll
// thumb of a scrolling column, and the uniform scale of a vector icon.
namespace kuvo_client {

// The design length that lands on a whole device pixel at this scale; halves round
// away from zero, so -2.5 goes to -3 as 2.5 goes to 3.
double snap_to_pixels(double value, double scale);

struct ScrollThumb {
  double length = 0;      // max(24, visible ÷ content × track)
  double max_scroll = 0;  // content − visible
  double travel = 0;      // track − length
  double start = 0;       // where the track begins
};

// A thumb whose track is the whole view: max(24, visible² ÷ content).
ScrollThumb scroll_thumb(double visible, double content);
// A thumb on a track of its own, `track` long from `start` (the routing page's runs
// from 196 over 844 − 196, the suggestions list's from 13 over 184): its length is the
// visible share of the track.
ScrollThumb scroll_thumb_on_track(double visible, double content, double track, double start);
// Where the thumb's top sits for a viewport offset (0 at the top, negative below);
// the track's start while there is nothing to scroll.
double thumb_position(const ScrollThumb& thumb, double offset);
// The viewport offset after a thumb drag of `moved` pixels that began at `offset`;
// unchanged while the thumb has no travel.
double dragged_offset(const ScrollThumb& thumb, double offset, double moved);

// min(width ÷ view-box width, height ÷ view-box height), a ratio that is not a number
// (0 ÷ 0) left out; 0 when both are.
double icon_scale(double width, double height, double viewbox_width, double viewbox_height);

}  // namespace kuvo_client
