#pragma once
// The engine's error value: every outbound, DNS and configuration operation fails
// with one of these kinds. The kind order is fixed; each kind but Other shows a
// Russian prefix before its text.
#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kuvo-common/io_error.h"

namespace kuvo_common {

enum class EngineErrorKind : std::uint8_t {
  Io = 0,
  Protocol = 1,
  Config = 2,
  Server = 3,
  RefusedByRule = 4,
  Resolve = 5,
  Timeout = 6,
  Other = 7,
};

// A text fixed at compile time: timeouts carry one, never a text built at run time.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : text_(text, N - 1) {}
  std::string_view view() const { return text_; }
  friend bool operator==(StaticText a, StaticText b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

class EngineError {
 public:
  static EngineError io(IoError error) { return EngineError(EngineErrorKind::Io, std::move(error)); }
  static EngineError protocol(std::string text) {
    return text_error(EngineErrorKind::Protocol, std::move(text));
  }
  static EngineError config(std::string text) { return text_error(EngineErrorKind::Config, std::move(text)); }
  static EngineError server(std::string text) { return text_error(EngineErrorKind::Server, std::move(text)); }
  static EngineError refused_by_rule() {
    return EngineError(EngineErrorKind::RefusedByRule, std::monostate{});
  }
  static EngineError resolve(std::string text) {
    return text_error(EngineErrorKind::Resolve, std::move(text));
  }
  static EngineError timeout(StaticText text) { return EngineError(EngineErrorKind::Timeout, text); }
  static EngineError other(std::string text) { return text_error(EngineErrorKind::Other, std::move(text)); }

  EngineErrorKind kind() const { return kind_; }
  // The I/O payload, or null for the other kinds.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The payload's own text, without the kind's prefix ("" for RefusedByRule).
  std::string_view detail() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  using Payload = std::variant<std::monostate, IoError, std::string, StaticText>;
  EngineError(EngineErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static EngineError text_error(EngineErrorKind kind, std::string text) {
    return EngineError(kind, std::move(text));
  }

  EngineErrorKind kind_;
  Payload payload_;
};

// The text form: the kind's prefix followed by the payload's text.
std::string fmt_engine_error(const EngineError& error);

template <class T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace kuvo_common

template <>
struct fmt::formatter<kuvo_common::EngineError> : fmt::formatter<std::string_view> {
  auto format(const kuvo_common::EngineError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kuvo_common::fmt_engine_error(e), ctx);
  }
};
