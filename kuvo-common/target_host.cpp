/*
 * Sorts text into an address or a lower-cased name, and writes either back as text.
 */
#include "kuvo-common/target_host.h"

namespace kuvo_common {

std::string TargetHost::to_string() const {
  if (const auto* n = name()) return *n;
  const IpAddr& a = *ip();
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

TargetHost parse_target_host(std::string_view text) {
  if (auto a = IpAddr::parse_v4(text)) return TargetHost(*a);
  if (auto a = IpAddr::parse_v6(text)) return TargetHost(*a);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    if (auto a = IpAddr::parse_v6(text.substr(1, text.size() - 2))) return TargetHost(*a);
  }
  std::string name(text);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return TargetHost(std::move(name));
}

}  // namespace kuvo_common
