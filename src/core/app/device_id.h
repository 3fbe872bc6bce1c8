#pragma once
// The device id sent with every account-server request: a random (version 4) UUID's
// first 29 hex digits and "lin". Without /dev/urandom the bytes come from the time,
// and the version and variant bits still hold.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "src/core/clock/client_clock.h"

namespace kuvo_client {

using DeviceIdBytes = std::array<std::uint8_t, 16>;

// 16 bytes from `source`, else derived from the wall time of `clock`.
DeviceIdBytes device_id_bytes(const std::filesystem::path& source, const Clock& clock);
// The id of 16 bytes, with the UUID version and variant bits set.
std::string device_id_of(DeviceIdBytes bytes);
std::string make_device_id(const Clock& clock);

}  // namespace kuvo_client
