#pragma once
// One element of the `outbounds` section as read from the document. The instance
// build checks and decodes the values (kind words, addresses, keys, pins); reading
// only checks their JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kuvo_core::config {

struct OutboundReality {
  std::string key;  // the node's public key, standard base64 (decoded by the build)
  std::string pin;  // SHA-256 pin of the node certificate's key, standard base64

  friend bool operator==(const OutboundReality&, const OutboundReality&) = default;
};

struct OutboundTls {
  bool enabled = false;  // kept; the engine does not act on it
  std::optional<std::string> server_name;
  bool insecure = false;
  std::optional<OutboundReality> reality;

  friend bool operator==(const OutboundTls&, const OutboundTls&) = default;
};

struct Obfs {
  std::string type;
  std::string password;

  friend bool operator==(const Obfs&, const Obfs&) = default;
};

// The CDN channel of a naive outbound; the four texts are required.
struct CdnSettings {
  std::string host;
  std::string address;  // the edge's IP address literal
  std::string prefix;
  std::string key;  // base64 of the 32-byte channel key
  std::optional<std::string> up;

  friend bool operator==(const CdnSettings&, const CdnSettings&) = default;
};

// `udp_over_tcp` given as `true` or `false`.
struct UdpOverTcpFlag {
  bool enabled = false;
  friend bool operator==(const UdpOverTcpFlag&, const UdpOverTcpFlag&) = default;
};
// `udp_over_tcp` given as an object: `enabled` and the protocol version when given.
struct UdpOverTcpObject {
  bool enabled = false;
  std::optional<std::uint8_t> version;
  friend bool operator==(const UdpOverTcpObject&, const UdpOverTcpObject&) = default;
};
// A missing or null key is held as an empty optional around this.
using UdpOverTcp = std::variant<UdpOverTcpFlag, UdpOverTcpObject>;

struct Outbound {
  std::string type;  // "direct", "reject", "naive", "hysteria2" (others: the build decides)
  std::string tag;
  std::optional<std::string> server;  // an IP address once the intake has pinned names
  std::optional<std::uint16_t> server_port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<UdpOverTcp> udp_over_tcp;
  std::optional<std::uint64_t> insecure_concurrency;  // kept; the engine does not act on it
  std::optional<CdnSettings> cdn;
  std::optional<Obfs> obfs;
  std::optional<std::uint64_t> up_mbps;
  std::optional<std::uint64_t> down_mbps;
  std::optional<OutboundTls> tls;

  friend bool operator==(const Outbound&, const Outbound&) = default;
};

}  // namespace kuvo_core::config
