#pragma once
// What the HTTP/2 connection reports when a stream or the whole connection fails, and
// its mapping to the I/O errors that flows see.
#include <cstdint>
#include <string>
#include <variant>

#include "kuvo-common/io_error.h"

namespace kuvo_transport {

// HTTP/2 error codes that the mapping and the connection name.
inline constexpr std::uint32_t kH2NoError = 0x0;
inline constexpr std::uint32_t kH2ProtocolError = 0x1;
inline constexpr std::uint32_t kH2RefusedStream = 0x7;
inline constexpr std::uint32_t kH2Cancel = 0x8;
inline constexpr std::uint32_t kH2EnhanceYourCalm = 0xb;

struct H2Error {
  enum class Kind : std::uint8_t {
    Reset,   // the stream was reset (by either side), with its code
    GoAway,  // the connection was shut down by GOAWAY, with its code
    Code,    // a bare error code
    User,    // the connection was misused or failed in the library; `text` says how
    Io,      // the transport beneath failed
  };
  Kind kind = Kind::Code;
  std::uint32_t code = 0;
  std::string text;                                                                          // User only
  kuvo_common::IoError io = kuvo_common::IoError::of_kind(kuvo_common::IoErrorKind::Other);  // Io only

  static H2Error reset(std::uint32_t code) { return {Kind::Reset, code, {}}; }
  static H2Error go_away(std::uint32_t code) { return {Kind::GoAway, code, {}}; }
  static H2Error user(std::string text) { return {Kind::User, 0, std::move(text)}; }
  static H2Error transport(kuvo_common::IoError error) { return {Kind::Io, 0, {}, std::move(error)}; }
};

kuvo_common::IoError h2_error_to_io(const H2Error& error);
// The text of the mapped error, as log lines show an HTTP/2 failure.
std::string h2_error_text(const H2Error& error);

}  // namespace kuvo_transport
