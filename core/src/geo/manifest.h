#pragma once
// The account server's manifest of rule-set files: each name with its SHA-256 digest and
// size, for downloads by digest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kuvocore::geo {

struct ManifestEntry {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

using Manifest = std::map<std::string, ManifestEntry, std::less<>>;

// The entries of a manifest body: one JSON value, an object whose member `files` is an
// object. Entries with a refused name, a digest that is not 64 hex digits or a size that
// is not a whole number above 0 are dropped. Nothing for any other body.
std::optional<Manifest> parse_manifest(std::string_view body);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kuvocore::geo
