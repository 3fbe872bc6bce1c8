#pragma once
// The fingerprint of a query message that the network exchange keeps while the query
// is out, so that its own query coming back through the tunnel is recognised.
#include <cstdint>
#include <span>

namespace kuvo_net::dns {

// SipHash-1-3 with the given keys over `data`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// SipHash-1-3 with both keys 0, fed the length as 8 little-endian bytes, then the bytes.
std::uint64_t query_fingerprint(std::span<const std::uint8_t> query);

}  // namespace kuvo_net::dns
