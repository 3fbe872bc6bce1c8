#pragma once
// Writes every byte to a descriptor, going on after partial writes and interruptions.
#include <expected>
#include <string_view>
#include <system_error>

namespace kuvo_client {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace kuvo_client
