#pragma once
// An I/O failure as byte streams and sockets report it: a kind, the text shown to
// people, and the system error number when the failure came from the system.
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo_common {

enum class IoErrorKind : std::uint8_t {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  PermissionDenied,
  NotFound,
  TimedOut,
  UnexpectedEof,
  WriteZero,
  BrokenPipe,
  WouldBlock,
  InvalidInput,
  InvalidData,
  Interrupted,
  Unsupported,
  Other,
};

// Errors that travel inside an I/O error and are recognised by type, not by text.
enum class InnerError : std::uint8_t {
  None,
  BlockedByNode,  // the node refused the target: it is on the node's block list
};

class IoError {
 public:
  // A system error: the system's message followed by " (os error N)".
  static IoError from_errno(int code);
  // An error of a kind with its plain text ("unexpected end of file", ...).
  static IoError of_kind(IoErrorKind kind);
  // An error of a kind with a text of our own.
  static IoError with_text(IoErrorKind kind, std::string text);
  // The node's block-list refusal: a permission-denied I/O error that says why.
  static IoError blocked_by_node();

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }  // 0 when not a system error
  InnerError inner() const { return inner_; }
  bool is_blocked_by_node() const { return inner_ == InnerError::BlockedByNode; }
  const std::string& text() const { return text_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, int os_code, InnerError inner, std::string text)
      : kind_(kind), os_code_(os_code), inner_(inner), text_(std::move(text)) {}

  IoErrorKind kind_;
  int os_code_;
  InnerError inner_;
  std::string text_;
};

std::string_view io_error_kind_text(IoErrorKind kind);
IoErrorKind io_error_kind_of_errno(int code);

inline constexpr std::string_view kBlockedByNodeText = "адрес в списке блокировки ноды";

}  // namespace kuvo_common
