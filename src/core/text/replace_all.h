#pragma once
// Every occurrence of a placeholder in a translated text replaced, left to right; the
// inserted text is never searched again.
#include <string>
#include <string_view>

namespace kuvo_client {

inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace kuvo_client
