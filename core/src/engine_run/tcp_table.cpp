/*
 * Reads a kernel TCP table line by line and keeps the connections that belong to the caller's
 * sockets and are in a state that can be reset. Each line is split at white space and filtered by
 * state and inode before its two endpoints are decoded. A line that does not fit is skipped, so
 * the result can be shorter than the table but holds no half-read entry.
 */
#include "core/src/engine_run/tcp_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "kuvo-common/unicode.h"

namespace kuvocore {
namespace {

using kuvo_common::IpAddr;

// The states a destroy request's mask names; TIME_WAIT 06, CLOSE 07 and LISTEN 0A are
// never reset.
constexpr std::array<std::string_view, 8> kResetStates = {"01", "02", "03", "04", "05", "08", "09", "0B"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digit check keeps out the minus sign that from_chars takes for signed types. A number too
// big for T gives nothing: "10000" does not fit a 16-bit port.
template <typename T>
std::optional<T> parse_hex(std::string_view digits) {
  // from_chars refuses a leading plus, so one is dropped here; a plus alone leaves no digits and
  // gives nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, is_hex)) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit group of the address as a number in its own
// (little-endian) order: the group's bytes are the number's bytes, lowest first.
void put_group(std::uint32_t group, std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(group >> (8 * i));
}

// The exact length keeps the writes within the 16 bytes: 32 digits are four groups of 4 bytes, 8
// digits are one. "0100007F" is the number 0x0100007F, whose bytes from the lowest are 7F 00 00
// 01, so 127.0.0.1.
std::optional<IpAddr> parse_address(std::string_view digits, bool ipv6) {
  if (digits.size() != (ipv6 ? 32u : 8u) || !std::ranges::all_of(digits, is_hex)) return std::nullopt;
  IpAddr::V6Bytes bytes{};
  for (std::size_t group = 0; group < digits.size() / 8; ++group) {
    const auto value = parse_hex<std::uint32_t>(digits.substr(group * 8, 8));
    if (!value) return std::nullopt;
    put_group(*value, bytes.data() + group * 4);
  }
  if (ipv6) return IpAddr::v6(bytes);
  return IpAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

}  // namespace

// Splits at the first colon, and both halves must parse. The port is a plain hex number with no
// byte swapping: "1F90" is 8080.
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view field, bool ipv6) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_hex<std::uint16_t>(field.substr(colon + 1));
  if (!port) return std::nullopt;
  const auto addr = parse_address(field.substr(0, colon), ipv6);
  if (!addr) return std::nullopt;
  return TcpEndpoint{*addr, *port};
}

std::vector<TcpSocketEntry> read_tcp_table(const std::filesystem::path& table, bool ipv6,
                                           const std::unordered_set<std::string>& inodes) {
  std::vector<TcpSocketEntry> entries;
  std::ifstream file(table);
  if (!file) return entries;
  std::string line;
  // The header says nothing we need: even a broken one is skipped.
  std::getline(file, line);
  while (std::getline(file, line)) {
    // A line that is not UTF-8 ends the reading, but the entries found before it are still
    // returned.
    if (!kuvo_common::is_valid_utf8(line)) break;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(std::move(word));
    // Fields 1 and 2 are the local and remote endpoints, 3 is the state and 9 the inode, so a line
    // needs at least ten.
    if (fields.size() < 10) continue;
    if (std::ranges::find(kResetStates, upper(fields[3])) == kResetStates.end()) continue;
    // Inodes are compared as text, so the set must spell them as the table does: bare decimal
    // digits.
    if (!inodes.contains(fields[9])) continue;
    const auto local = parse_tcp_endpoint(fields[1], ipv6);
    const auto remote = parse_tcp_endpoint(fields[2], ipv6);
    if (!local || !remote) continue;
    entries.push_back({.local_port = local->port,
                       .remote_port = remote->port,
                       .local_addr = local->addr,
                       .remote_addr = remote->addr,
                       .ipv6 = ipv6});
  }
  return entries;
}

}  // namespace kuvocore
