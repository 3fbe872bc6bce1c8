#pragma once
// The QPACK static table (RFC 9204 Appendix A): 99 entries, looked up byte for byte.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kuvo_transport::hysteria2 {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t kQpackStaticSize = 99;
extern const std::array<StaticEntry, kQpackStaticSize> kQpackStaticTable;

// The lowest index with this name and value, or else with this name.
struct StaticMatch {
  std::size_t index;
  bool value_matches;
};
std::optional<StaticMatch> find_static(std::string_view name, std::string_view value);

}  // namespace kuvo_transport::hysteria2
