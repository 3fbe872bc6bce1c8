/*
 * Takes the first readable file of a list, normalises its text, hashes it and writes the digest as
 * lower-case hex behind a prefix.
 */
#include "src/core/api/hardware_ids.h"

#include <fstream>
#include <iterator>

#include "kuvo-common/envelope/envelope.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {

constexpr std::size_t kMinMachineId = 8;
constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

HardwareIds hardware_ids_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string id{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) continue;
    id = std::string(trim_white_space(id));
    for (char& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A short id ends the search: with 7 bytes in the first readable file the result is empty and
    // the next path stays unread.
    if (id.size() < kMinMachineId) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(id.data());
    const auto digest = kuvo_common::digest_parts({std::span(bytes, id.size())});
    std::string out = "l:";
    for (std::uint8_t byte : digest) {
      // High half first, so 0xA7 becomes "a7".
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
    return {out};
  }
  return {};
}

HardwareIds hardware_ids() {
  // Initialised once even if several threads arrive together; an empty result is kept too.
  static const HardwareIds ids = [] {
    const std::filesystem::path files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return hardware_ids_from(files);
  }();
  return ids;
}

}  // namespace kuvo_client
