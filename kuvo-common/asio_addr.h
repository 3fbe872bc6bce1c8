#pragma once
// Conversions between the engine's address values and asio's. Include it only where
// asio is already in use.
#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include "kuvo-common/ip_addr.h"

namespace kuvo_common {

inline asio::ip::address to_asio(const IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_value());
  return asio::ip::address_v6(ip.v6_bytes());
}

inline IpAddr from_asio(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddr::v4(address.to_v4().to_uint());
  return IpAddr::v6(address.to_v6().to_bytes());
}

template <class Protocol>
asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddr& addr) {
  return {to_asio(addr.ip), addr.port};
}

template <class Protocol>
SocketAddr from_endpoint(const asio::ip::basic_endpoint<Protocol>& endpoint) {
  return {from_asio(endpoint.address()), endpoint.port()};
}

}  // namespace kuvo_common
