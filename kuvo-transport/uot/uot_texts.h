#pragma once
// The error texts of UDP-over-TCP, in one place.
#include <string_view>

namespace kuvo_transport {

inline constexpr std::string_view kUotDatagramTooLarge = "UoT: датаграмма больше 65535 байт";
inline constexpr std::string_view kUotAddrTypePrefix = "UoT: адрес вида ";
inline constexpr std::string_view kUotNameNotUtf8 = "UoT: имя не UTF-8";
// The stream ended inside an address, a name or a payload (the runtime's read-exact text).
inline constexpr std::string_view kUotEarlyEof = "early eof";
// Payload length, then the buffer's size.
inline constexpr std::string_view kUotDatagramOverBufferFormat =
    "UoT: датаграмма {} байт не влезает в буфер {}";

}  // namespace kuvo_transport
