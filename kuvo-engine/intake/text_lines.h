#pragma once
// Small line-oriented text files the engine reads at start (resolv.conf, the node file).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kuvo-common/unicode.h"

namespace kuvoengine {

// The whole file as text; empty when it cannot be read or is not valid UTF-8.
inline std::string read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(buffer).str();
  if (!kuvo_common::is_valid_utf8(text)) return {};
  return text;
}

// Calls fn for each line, without its "\n" or "\r\n".
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

}  // namespace kuvoengine
