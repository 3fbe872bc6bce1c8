#pragma once
// UTF-8 text of the core as the window's text.
#include <QString>
#include <string_view>

namespace kuvo_client {

inline QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace kuvo_client
