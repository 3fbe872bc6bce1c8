/*
 * Reads the manifest that says which bytes each rule-set file should have, and computes the
 * digests those bytes are compared with. parse_manifest refuses a malformed body as a whole but
 * drops bad entries one by one. Both functions give digests in the same lower-case form, so
 * callers can compare them as plain strings.
 */
#include "core/src/geo/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/src/geo/rule_set_names.h"
#include "kuvo-common/hex_digit.h"

namespace kuvocore::geo {
namespace {

using json = nlohmann::json;

constexpr std::size_t kDigestDigits = 64;

bool is_hex(char c) { return kuvo_common::hex_digit_value(c) >= 0; }

std::optional<ManifestEntry> manifest_entry(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto digest = value.find("sha256");
  const auto size = value.find("size");
  if (digest == value.end() || !digest->is_string() || size == value.end()) return std::nullopt;
  std::string hex = digest->get<std::string>();
  if (hex.size() != kDigestDigits || !std::ranges::all_of(hex, is_hex)) return std::nullopt;
  // sha256_hex writes lower case, so an upper-case digest left as it is would never equal a
  // computed one.
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  // Stays 0 for a negative integer, a string or any other type, and the zero test below then drops
  // the entry.
  std::uint64_t bytes = 0;
  if (size->is_number_unsigned()) {
    bytes = size->get<std::uint64_t>();
  } else if (size->is_number_float()) {
    // The upper bound lies below 2^64 (about 1.845e19), which keeps the cast to uint64_t defined;
    // the negated range test also refuses NaN. 12.5 casts to 12, differs from 12.0 and is refused.
    const double d = size->get<double>();
    // A whole number written as a float ("12.0") is still whole.
    if (!(d >= 1 && d < 1.8e19) || d != static_cast<double>(static_cast<std::uint64_t>(d)))
      return std::nullopt;
    bytes = static_cast<std::uint64_t>(d);
  }
  if (bytes == 0) return std::nullopt;
  return ManifestEntry{std::move(hex), bytes};
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view body) {
  const json tree = json::parse(body, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  const auto files = tree.find("files");
  if (files == tree.end() || !files->is_object()) return std::nullopt;
  Manifest manifest;
  for (const auto& [name, value] : files->items()) {
    // The names later become paths under the download directory, so one outside the strict form is
    // passed over here.
    if (!is_rule_set_file_name(name)) continue;
    if (auto entry = manifest_entry(value)) manifest.insert_or_assign(name, std::move(*entry));
  }
  return manifest;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A failed digest gives an empty string, which equals no manifest entry because those hold 64
  // digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xBA becomes "ba".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace kuvocore::geo
