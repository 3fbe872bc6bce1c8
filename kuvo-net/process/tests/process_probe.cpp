// Looks up the owner of one socket and prints its executable path, or "none":
//   kuvo_process_probe tcp|udp ADDRESS PORT
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kuvo-net/process/process_lookup.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto ip = kuvo_common::IpAddr::parse(argv[2]);
  if (!ip) return 2;
  const auto net = std::string_view(argv[1]) == "udp" ? kuvo_net::Network::Udp : kuvo_net::Network::Tcp;
  kuvo_net::ProcessLookup lookup;
  const auto info = lookup.lookup_flow_process(
      net, kuvo_common::SocketAddr{*ip, static_cast<std::uint16_t>(std::atoi(argv[3]))});
  std::printf("%s\n", info ? info->path.c_str() : "none");
  return 0;
}
