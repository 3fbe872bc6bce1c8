#pragma once
// The interface's scale: the design surface of 646 × 889 logical pixels fitted into
// 91 % of the usable screen, kept between 0.6 and 3. It travels to the UI as our own
// KUVO_UI_SCALE setting: Qt's own scale factor cannot change while the program runs and
// would scale the surface a second time.
#include <QSize>
#include <optional>
#include <string>

namespace kuvo_client {

inline constexpr const char* kUiScaleSetting = "KUVO_UI_SCALE";
inline constexpr float kDesignWidth = 646;
inline constexpr float kDesignHeight = 889;

// 1 without a screen.
float initial_ui_scale(std::optional<QSize> screen);
// The shortest text that reads back as the same float: 1.1055119, 0.6, 1.
std::string scale_text(float scale);
// The setting's value when it reads as a number above 0.
std::optional<float> read_scale_setting(const char* value);

}  // namespace kuvo_client
