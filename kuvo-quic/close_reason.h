#pragma once
// Why a connection ended: a CONNECTION_CLOSE either side sent (transport or application
// code), the idle timeout, a stateless reset, or Version Negotiation.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kuvo_quic {

enum class CloseKind : std::uint8_t {
  Transport,       // CONNECTION_CLOSE 0x1c
  Application,     // CONNECTION_CLOSE 0x1d
  IdleTimeout,     // nothing heard for the idle timeout
  StatelessReset,  // the peer lost our state
  // The server does not speak the version we sent (the next attempt's is the
  // connection's to tell), or no version works.
  VersionNegotiation,
};

struct CloseReason {
  CloseKind kind = CloseKind::Transport;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;  // Transport only
  std::string reason;

  bool operator==(const CloseReason&) const = default;
};

inline std::string describe(const CloseReason& r) {
  const char* side = r.by_peer ? "peer" : "local";
  switch (r.kind) {
    case CloseKind::Transport: return fmt::format("{} transport error {:#x}: {}", side, r.code, r.reason);
    case CloseKind::Application: return fmt::format("{} application error {:#x}: {}", side, r.code, r.reason);
    case CloseKind::IdleTimeout: return "idle timeout";
    case CloseKind::StatelessReset: return "stateless reset";
    case CloseKind::VersionNegotiation: return "version negotiation: " + r.reason;
  }
  return "closed";
}

}  // namespace kuvo_quic
