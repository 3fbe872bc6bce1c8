/*
 * Prepares a name for a DNS-over-HTTPS URL and extracts the IPv4 address from the JSON that comes
 * back. Both functions are pure text conversions, and bad input yields an empty result, not an
 * exception.
 */
#include "core/src/resolvers/doh_answer.h"

#include <nlohmann/json.hpp>

#include "core/src/resolvers/resolver_address.h"

namespace kuvocore {
namespace {

constexpr int kTypeA = 1;

bool stays(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 and never negative ones; a
  // space, 0x20, becomes "%20".
  for (const unsigned char c : text) {
    if (stays(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xf];
    }
  }
  return encoded;
}

std::string doh_answer(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends at
  // the next check.
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object()) return {};
  const auto answers = document.find("Answer");
  if (answers == document.end() || answers->is_null()) return {};
  if (!answers->is_array()) return {};
  // Entries are judged in order: a malformed one ahead of the first match voids the whole answer,
  // while those after it are not looked at. A missing type counts as 0, so such an entry is passed
  // over, as are other record types such as CNAME.
  for (const auto& answer : *answers) {
    if (!answer.is_object()) return {};
    const auto type = answer.find("type");
    const auto data = answer.find("data");
    if (type != answer.end() && !type->is_number_integer()) return {};
    if (data != answer.end() && !data->is_string()) return {};
    const int kind = type == answer.end() ? 0 : type->get<int>();
    const std::string text = data == answer.end() ? std::string() : data->get<std::string>();
    if (kind == kTypeA && parse_ipv4(text)) return text;
  }
  return {};
}

}  // namespace kuvocore
