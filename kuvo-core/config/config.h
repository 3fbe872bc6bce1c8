#pragma once
// The configuration document of the engine as typed records, and parse_config, which
// types the document's JSON tree and takes the tunnel's address and MTU from it.
//
// Reading rules shared by every record (Config and everything below it):
// - keys are compared byte for byte; unknown keys are skipped without a message;
// - a missing key takes the default written next to the member below; std::optional
//   members are the keys that may also be null (null counts as missing);
// - texts are taken unchanged; integers must be JSON integers within the member's
//   range (1420.0, "1420" and -1 are refused);
// - most records may also be written as a JSON array of their fields in member order
//   (missing trailing fields take their defaults); DnsRule and RouteRule may not.
// A failed reading names what was wrong and where in the compact text, never the
// document's values.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/ip_addr.h"
#include "kuvo-core/config/listable.h"
#include "kuvo-core/config/outbound.h"
#include "kuvo-core/config/route.h"

namespace kuvo_core::config {

struct Log {
  std::string level = "info";  // kept; the engine's level comes from KUVO_LOG only
  std::optional<std::string> output;

  friend bool operator==(const Log&, const Log&) = default;
};

struct DnsServer {
  std::string tag;
  std::string type;  // kind word ("fakeip", "local", "udp", …)
  std::optional<std::string> server;
  std::optional<std::string> detour;       // tag of an outbound
  std::optional<std::string> inet4_range;  // fake-address range, "a.b.c.d/len"

  friend bool operator==(const DnsServer&, const DnsServer&) = default;
};

// One element of `dns.rules`: its own three keys plus the RuleMatch conditions, all in
// one JSON object (no array form).
struct DnsRule {
  std::optional<std::string> action;
  std::optional<std::uint32_t> rewrite_ttl;
  std::optional<std::string> server;  // tag of a DnsServer
  RuleMatch match;

  friend bool operator==(const DnsRule&, const DnsRule&) = default;
};

struct Dns {
  std::vector<DnsServer> servers;
  std::vector<DnsRule> rules;
  std::optional<std::string> final;  // tag of the server for queries no rule decides
  std::optional<std::string> strategy;

  friend bool operator==(const Dns&, const Dns&) = default;
};

struct User {
  std::string username;
  std::string password;

  friend bool operator==(const User&, const User&) = default;
};

struct InboundTls {
  bool enabled = false;
  std::string server_name;
  std::optional<std::filesystem::path> certificate_path;
  std::optional<std::filesystem::path> key_path;

  friend bool operator==(const InboundTls&, const InboundTls&) = default;
};

// Only the first inbound of type "tun" is used: address and mtu by parse_config,
// interface_name and auto_route by the bring-up. The rest is only kept.
struct Inbound {
  std::string type;
  std::string tag;
  std::vector<std::string> address;  // "address/prefix" entries
  std::optional<std::string> interface_name;
  std::optional<std::uint32_t> mtu;
  bool auto_route = false;
  std::vector<std::string> exclude_package;
  std::vector<std::string> include_package;
  std::optional<std::string> listen;
  std::optional<std::uint16_t> listen_port;
  std::vector<User> users;
  std::optional<InboundTls> tls;

  friend bool operator==(const Inbound&, const Inbound&) = default;
};

// The cache file is in use only when `enabled` is true and `path` is given.
struct CacheFile {
  bool enabled = false;
  std::optional<std::filesystem::path> path;
  bool store_fakeip = false;  // kept; the engine does not act on it

  friend bool operator==(const CacheFile&, const CacheFile&) = default;
};

struct StatsApi {
  std::string external_controller;  // empty: no counters endpoint
  std::string secret;

  friend bool operator==(const StatsApi&, const StatsApi&) = default;
};

// Both sections refuse null.
struct Experimental {
  CacheFile cache_file;
  StatsApi stats_api;

  friend bool operator==(const Experimental&, const Experimental&) = default;
};

// The root. Sections refuse null; missing ones are all-default.
struct Config {
  Log log;
  Dns dns;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  Route route;
  Experimental experimental;

  friend bool operator==(const Config&, const Config&) = default;
};

// The MTU of the tunnel when its inbound gives none.
inline constexpr std::uint32_t kDefaultTunMtu = 1420;

struct ParsedConfig {
  Config config;
  std::uint32_t tun_mtu = kDefaultTunMtu;  // mtu of the first "tun" inbound
  kuvo_common::IpAddr tun_address;         // first usable entry of its `address`
  std::uint8_t tun_prefix = 0;             // that entry's prefix length
};

// A failed parse_config: the text for the status line, whose kind is always "config".
struct ConfigError {
  static constexpr std::string_view kind = "config";
  std::string text;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// Types the document's JSON tree (as the intake leaves it: node names already pinned)
// and finds the tunnel's address, prefix and MTU. The tree is consumed; pass it with
// std::move (copying a tree recurses into its nesting). A tree from
// nlohmann::json::parse already holds a key given twice in the file once, with its
// last value, which is the rule for the document. Failures:
// - "конфиг: конфиг не разобран: {reader's message}" for the first reading failure
//   (the root's keys are read in byte order, an array form in field order);
// - "в конфиге нет инбаунда туннеля с адресом" when the first "tun" inbound has no
//   usable address entry (an address, a slash and a prefix within the family's width);
// - "конфиг: {writer's message}" when the tree cannot be written out as JSON text
//   (invalid UTF-8 in a string, or nesting deeper than the reader follows).
std::expected<ParsedConfig, ConfigError> parse_config(nlohmann::json tree);

}  // namespace kuvo_core::config
