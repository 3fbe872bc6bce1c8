#pragma once
// The device's hardware identifier for the account server: "l:" and the SHA-256 of the
// machine id (trimmed, ASCII lower-cased, at least 8 bytes), or nothing.
#include <filesystem>
#include <span>

#include "src/core/api/request_bodies.h"

namespace kuvo_client {

// The first of `files` that can be read decides; a later one is not tried after that.
HardwareIds hardware_ids_from(std::span<const std::filesystem::path> files);
// The process's list from /etc/machine-id, else /var/lib/dbus/machine-id; made once.
HardwareIds hardware_ids();

}  // namespace kuvo_client
