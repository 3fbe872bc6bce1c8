/*
 * Turns a query type given as a number or a name into its numeric code: a number passes through as
 * it stands, while a name is upper-cased in ASCII and looked up in a short table.
 */
#include <array>
#include <string>
#include <utility>

#include "kuvo-core/config/listable.h"

namespace kuvo_core::config {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 10> kQueryTypes = {{
    {"A", 1},
    {"NS", 2},
    {"CNAME", 5},
    {"PTR", 12},
    {"MX", 15},
    {"TXT", 16},
    {"AAAA", 28},
    {"SRV", 33},
    {"SVCB", 64},
    {"HTTPS", 65},
}};

}  // namespace

std::optional<std::uint16_t> query_type_code(const QueryType& type) {
  if (const auto* number = std::get_if<std::uint16_t>(&type)) return *number;
  std::string name = std::get<std::string>(type);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& [known, code] : kQueryTypes) {
    if (name == known) return code;
  }
  // "aaaa" gives 28; "SOA" has no row and gives nullopt.
  return std::nullopt;
}

}  // namespace kuvo_core::config
