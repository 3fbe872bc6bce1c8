#pragma once
// The stack's interface: one address on a raw IP medium, a slot table of TCP
// sockets, and the three steps a driver runs: ingest(packet), emit(alloc, budget)
// and poll_delay(). Single-threaded and sans-I/O: it never reads a clock, never
// makes a system call and allocates only when a socket is added.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/tcpip/function_ref.h"
#include "kuvo-tun/tcpip/tcp_socket.h"
#include "kuvo-tun/tcpip/time.h"
#include "kuvo-tun/tcpip/vnet_header.h"

namespace kuvo_tun::tcpip {

struct InterfaceConfig {
  kuvo_common::IpAddr address;  // the interface's own address
  std::uint8_t prefix_len = 0;
  std::size_t mtu = 1500;  // the largest IP packet emitted
};

// Checksum and segmentation offload through a TUN device opened with IFF_VNET_HDR,
// whose TUNSETOFFLOAD took TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6.
struct OffloadConfig {
  // The largest IP packet emitted: TCP segments up to it go out as one packet with
  // gso_size = MSS, and the kernel splits them (or takes them whole when it is the
  // receiver). At most 65535; the MTU or less means MSS-sized segments only, with
  // the header and the checksum offload still on.
  std::size_t max_packet = 65535;
};

enum class ConfigError : std::uint8_t {
  PrefixTooLong,  // beyond 32 (IPv4) or 128 (IPv6)
  BadAddress,     // multicast, broadcast or unspecified
  MtuTooSmall,    // leaves no room for a TCP segment
};

enum class ListenError : std::uint8_t {
  StaleHandle,
  NotClosed,    // the socket is already in use
  WrongFamily,  // endpoints not of the interface's family
  BadEndpoint,  // port 0, or the two families differ
  InUse,        // another socket holds the same (local, remote) pair
};

enum class IngestOutcome : std::uint8_t {
  Delivered,    // a socket took the segment
  Unmatched,    // no socket: a reset was queued (none for a reset)
  WrongFamily,  // dropped silently: not the interface's family
  NotTcp,       // dropped: other protocol
  BadAddress,   // dropped: multicast, broadcast or unspecified endpoint
  Malformed,    // dropped: failed to parse or checksum
};

struct EmitResult {
  std::size_t packets = 0;
  bool cut = false;  // the budget or the allocator stopped it with work left
};

// A handle names a slot and its generation: once the slot is reused, an old handle
// no longer reaches it.
struct SocketHandle {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const SocketHandle&, const SocketHandle&) = default;
};

class Interface {
 public:
  // alloc(exact_len) returns a buffer of exactly that length for one IP packet, or
  // an empty span when none is available.
  using Alloc = FunctionRef<std::span<std::uint8_t>(std::size_t)>;

  // `seed` feeds the generator of initial sequence numbers.
  static std::expected<Interface, ConfigError> create(const InterfaceConfig& config, std::uint64_t seed);

  const InterfaceConfig& config() const { return config_; }

  // Switches to an offloading device: from now on every packet emit() writes begins
  // with a virtio-net header (alloc is asked for kVnetHeaderLen more bytes), TCP
  // checksums are left to the device, and segments grow up to max_packet. Sockets
  // added before and after alike.
  void enable_offload(const OffloadConfig& offload = {});
  bool offload_enabled() const { return offload_; }

  SocketHandle add_socket(TcpSocket socket);
  // Puts the socket into Listen for exactly (local, remote): a SYN from `remote` to
  // `local` reaches it, a SYN from anyone else does not.
  std::expected<void, ListenError> listen(SocketHandle handle, const kuvo_common::SocketAddr& local,
                                          const kuvo_common::SocketAddr& remote);
  // Frees the slot; returns false for a stale handle.
  bool remove_socket(SocketHandle handle);
  // Aborts the socket; when its peer has been synchronized with it, a reset from the
  // socket's own sequence numbers goes out with the next emit (lost like any queued
  // reset when the queue is full: the peer's next segment gets one then). The slot
  // stays until remove_socket. Returns false for a stale handle.
  bool reset_socket(SocketHandle handle);
  TcpSocket* socket(SocketHandle handle);
  const TcpSocket* socket(SocketHandle handle) const;
  std::size_t socket_count() const { return live_; }

  // Takes one IP packet.
  IngestOutcome ingest(Instant now, std::span<const std::uint8_t> packet);
  // Takes one IP packet read from an offloading device, with the virtio-net header
  // that came before it: a segment of any size up to 64 KiB, whose checksum is not
  // verified again when the header says the kernel vouches for it.
  IngestOutcome ingest(Instant now, std::span<const std::uint8_t> packet, const VnetHeader& header);
  // Writes due segments into buffers from `alloc`, at most `budget` packets.
  EmitResult emit(Instant now, Alloc alloc, std::size_t budget);
  // How long until the stack needs to run again: zero when something is owed now,
  // nullopt when nothing is scheduled.
  std::optional<Duration> poll_delay(Instant now) const;

 private:
  struct Slot {
    std::optional<TcpSocket> socket;
    // What poll_at() said when the socket was last left with nothing to send; valid
    // while the socket is not touched. Emit passes an untouched socket over until
    // then, so that hundreds of idle sockets cost a glance each.
    std::optional<Instant> wake;
    std::uint32_t generation = 0;
    bool indexed = false;
  };
  struct Endpoints {
    kuvo_common::SocketAddr local;
    kuvo_common::SocketAddr remote;
    friend bool operator==(const Endpoints&, const Endpoints&) = default;
  };
  struct EndpointsHash {
    std::size_t operator()(const Endpoints& e) const noexcept;
  };
  // A reset waiting for emit: for a segment that matched no socket, or for a socket
  // that was reset.
  struct PendingReset {
    kuvo_common::IpAddr src;
    kuvo_common::IpAddr dst;
    TcpRepr repr;
  };
  // Resets beyond this many between two emits are not sent: the peer repeats its
  // segment and gets one then.
  static constexpr std::size_t kMaxPendingResets = 64;

  explicit Interface(const InterfaceConfig& config, std::uint64_t seed);
  std::uint32_t next_iss();
  IngestOutcome ingest_packet(Instant now, std::span<const std::uint8_t> packet, bool verify_checksum);
  std::size_t segment_limit() const;
  void queue_reset(const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst, const TcpRepr& seg);
  bool emit_segment(Alloc& alloc, const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst,
                    const TcpRepr& repr, const TcpSocket* payload_from, std::size_t payload_offset,
                    std::size_t payload_len);
  bool is_bad_address(const kuvo_common::IpAddr& a) const;

  InterfaceConfig config_;
  std::uint16_t local_mss_ = 0;
  bool offload_ = false;
  std::size_t offload_max_packet_ = 0;
  std::uint64_t rng_state_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<Endpoints, std::uint32_t, EndpointsHash> by_endpoints_;
  std::size_t live_ = 0;
  std::array<PendingReset, kMaxPendingResets> resets_{};
  std::size_t reset_count_ = 0;
  std::size_t cursor_ = 0;  // where the next emit starts, for fairness
};

}  // namespace kuvo_tun::tcpip
