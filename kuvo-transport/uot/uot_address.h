#pragma once
// Addresses on a UDP-over-TCP stream: the SOCKS form of the request header and the
// compact form of the frames, each followed by the port.
#include <cstdint>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/target_host.h"

namespace kuvo_transport {

// Longer names are cut to this many bytes: the length is one byte.
inline constexpr std::size_t kUotMaxNameBytes = 255;

// Address type bytes of the two forms.
namespace uot_addr_type {
inline constexpr std::uint8_t kSocksV4 = 1;
inline constexpr std::uint8_t kSocksName = 3;
inline constexpr std::uint8_t kSocksV6 = 4;
inline constexpr std::uint8_t kCompactV4 = 0;
inline constexpr std::uint8_t kCompactV6 = 1;
inline constexpr std::uint8_t kCompactName = 2;
}  // namespace uot_addr_type

// Appends `target` and `port` in the SOCKS form (`socks_form`) or the compact form.
void write_socks_addr(std::vector<std::uint8_t>& out, const kuvo_common::TargetHost& target,
                      std::uint16_t port, bool socks_form);

// The host a name's bytes stand for: an IP literal becomes an address, anything else a
// lower-cased name; bytes that are not UTF-8 fail.
kuvo_common::EngineResult<kuvo_common::TargetHost> read_uot_name(std::span<const std::uint8_t> name);

}  // namespace kuvo_transport
