#pragma once
// Why a packet was not taken in. Parsing validates once at the edge; everything
// behind it works on the parsed representation.
#include <cstdint>
#include <string_view>

namespace kuvo_tun::tcpip {

enum class ParseError : std::uint8_t {
  Truncated,          // shorter than its headers or its length fields say
  BadVersion,         // neither 4 nor 6
  BadHeaderLength,    // IPv4 IHL or TCP data offset below the minimum or beyond the packet
  BadChecksum,        // IPv4 header or TCP checksum does not verify
  Fragment,           // fragments are not reassembled
  UnsupportedHeader,  // IPv6 extension header chain we do not walk
  BadOption,          // malformed TCP option list
  BadAddress,         // multicast, broadcast or unspecified endpoint
  BadPort,            // port 0
};

std::string_view to_string(ParseError error);

}  // namespace kuvo_tun::tcpip
