/*
 * Turns sixteen bytes into the device id text. The bytes are read from the given source, and a
 * failed or short read falls back to bytes mixed from the clock. device_id_of then sets two fixed
 * bit fields, so both kinds of input give the same form.
 */
#include "src/core/app/device_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "kuvo-common/process/fd.h"

namespace kuvo_client {
namespace {

bool read_exactly(const std::filesystem::path& source, DeviceIdBytes& bytes) {
  kuvo_common::Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::size_t have = 0;
  // A read may return fewer bytes than asked, so the loop goes on from `have`. An interrupted call
  // is repeated, while end of file before sixteen bytes counts as failure.
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

DeviceIdBytes device_id_bytes(const std::filesystem::path& source, const Clock& clock) {
  DeviceIdBytes bytes{};
  if (read_exactly(source, bytes)) return bytes;
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto t =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // The shift wraps after 64 bits, so bytes 8 to 15 reuse the time bytes of 0 to 7, and the XOR
  // with the index keeps the halves different. A lowest time byte of 0x5A gives 0x5A at index 0
  // and 0x52 at index 8.
  for (unsigned i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i ^ static_cast<std::uint8_t>(t >> ((8 * i) % 64)));
  return bytes;
}

std::string device_id_of(DeviceIdBytes bytes) {
  // The high four bits become 4 and the low four stay: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  // The 32 digits are cut to 29, so the three-letter suffix brings the id back to 32 characters.
  hex.resize(29);
  return hex + "lin";
}

std::string make_device_id(const Clock& clock) {
  return device_id_of(device_id_bytes("/dev/urandom", clock));
}

}  // namespace kuvo_client
