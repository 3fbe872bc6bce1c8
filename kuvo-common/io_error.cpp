/*
 * Builds IoError values with their text ready made. from_errno derives the kind from the system's
 * error number and keeps that number, while the other factories pass 0 in its place and take their
 * text from the kind, the caller or a constant. The two switches are separate: one names a kind,
 * the other finds the kind for an errno.
 */
#include "kuvo-common/io_error.h"

#include <fmt/core.h>
#include <cerrno>
#include <cstring>

namespace kuvo_common {

// The views point to string literals, so they stay valid for the whole run.
std::string_view io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

// UnexpectedEof, WriteZero and InvalidData have no case here, so from_errno does not produce them.
// A number without a case becomes Other.
IoErrorKind io_error_kind_of_errno(int code) {
  switch (code) {
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    // Two numbers share this kind; the text made by from_errno still tells them apart.
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE: return IoErrorKind::BrokenPipe;
    // On Linux EWOULDBLOCK is the same number, so a case of its own would be a duplicate and fail
    // to compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  // strerrordesc_np: the English text, independent of the locale and thread-safe.
  const char* desc = strerrordesc_np(code);
  // The description is null for an unknown number: 9999 gives "Unknown error 9999 (os error
  // 9999)".
  std::string text = desc ? fmt::format("{} (os error {})", desc, code)
                          : fmt::format("Unknown error {} (os error {})", code, code);
  return IoError(io_error_kind_of_errno(code), code, InnerError::None, std::move(text));
}

IoError IoError::of_kind(IoErrorKind kind) {
  return IoError(kind, 0, InnerError::None, std::string(io_error_kind_text(kind)));
}

IoError IoError::with_text(IoErrorKind kind, std::string text) {
  return IoError(kind, 0, InnerError::None, std::move(text));
}

// EACCES and EPERM give the same kind, so the BlockedByNode mark is what separates this refusal
// from one by the system.
IoError IoError::blocked_by_node() {
  return IoError(IoErrorKind::PermissionDenied, 0, InnerError::BlockedByNode,
                 std::string(kBlockedByNodeText));
}

}  // namespace kuvo_common
