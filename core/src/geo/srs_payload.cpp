#include "core/src/geo/srs_payload.h"

#include <zlib.h>

#include <array>
#include <cstdint>

#include "kuvo-common/srs_limits.h"

namespace kuvocore::geo {
namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::uint8_t kReservedBits = 0x7C;
constexpr std::uint8_t kUncompressedBit = 0x80;
constexpr std::size_t kInflateStep = 16 * 1024;

// Inflates the whole stream, counting its output; false on an error, an unfinished
// stream, an empty output or more than the engine reads.
bool inflates_within_limit(std::string_view stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::array<Bytef, kInflateStep> scratch;
  std::size_t produced = 0;
  bool accepted = false;
  for (;;) {
    const uInt before_in = z.avail_in;
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t step = scratch.size() - z.avail_out;
    produced += step;
    if (produced > kuvo_common::kSrsMaxBody) break;
    if (rc == Z_STREAM_END) {
      accepted = produced > 0;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (step == 0 && before_in == z.avail_in) break;  // no progress: the stream is cut short
  }
  inflateEnd(&z);
  return accepted;
}

}  // namespace

bool check_srs_payload(std::string_view bytes) {
  if (bytes.size() <= kHeaderBytes || !bytes.starts_with("SRS")) return false;
  const auto flags = static_cast<std::uint8_t>(bytes[3]);
  if ((flags & kReservedBits) != 0) return false;
  if ((flags & kUncompressedBit) != 0) return bytes.size() <= kuvo_common::kSrsMaxRawFile;
  return inflates_within_limit(bytes.substr(kHeaderBytes));
}

}  // namespace kuvocore::geo
