/*
 * Finds out whether a DNS server responds by sending it one small UDP query and judging the first
 * datagram that comes back. probe_dns_server prepares the socket, draws a random id, has
 * probe_query build the packet and lets is_probe_answer match the reply to that id. Each failing
 * step ends the probe with false, and the Fd owns the socket throughout.
 */
#include "core/src/resolvers/dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/process/process_kit.h"

namespace kuvocore {
namespace {

constexpr timeval kSocketLimit{2, 0};
// A longer datagram is cut to this size, which does no harm: only its length and first three bytes
// are examined.
constexpr std::size_t kReplyBytes = 512;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kRecursionDesired = 0x0100;
constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kClassIn = 1;

}  // namespace

// Fields go out high byte first: id 0x1234 becomes 0x12, 0x34. The 12 header bytes and the 5 of
// the question make up the 17 of kProbeQuerySize.
std::array<std::uint8_t, kProbeQuerySize> probe_query(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          kRecursionDesired >> 8,
          kRecursionDesired & 0xff,
          0,
          1,  // one question
          0,
          0,
          0,
          0,
          0,
          0,  // no other records
          0,  // the root name
          0,
          kTypeNs,
          0,
          kClassIn};
}

// The size test comes first because it guards the indexing. The response code is not examined, so
// a server that replies with an error still counts as answering.
bool is_probe_answer(std::span<const std::uint8_t> reply, std::uint16_t id) {
  return reply.size() >= kHeaderBytes && reply[0] == (id >> 8) && reply[1] == (id & 0xff) &&
         (reply[2] & 0x80);
}

bool probe_dns_server(Ipv4 server, const RandomFill& random, std::uint16_t port) {
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  // Port and address stay zero, so the kernel picks a free local port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kSocketLimit, sizeof kSocketLimit) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kSocketLimit, sizeof kSocketLimit) != 0)
    return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(server);
  // Connecting a UDP socket sends nothing; it fixes the peer, so recv takes datagrams from that
  // address and port only.
  int connected = 0;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return false;

  std::array<unsigned char, 2> id_bytes{};
  if (random(id_bytes) != 0) return false;
  const auto id = static_cast<std::uint16_t>(id_bytes[0] << 8 | id_bytes[1]);
  const auto query = probe_query(id);
  if (::send(socket.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return false;
  std::array<std::uint8_t, kReplyBytes> reply{};
  // After 2 s without data this fails and the probe is false. An empty datagram gives 0 and is
  // then refused for its length.
  const ssize_t got = ::recv(socket.get(), reply.data(), reply.size(), 0);
  if (got < 0) return false;
  return is_probe_answer(std::span(reply.data(), static_cast<std::size_t>(got)), id);
}

}  // namespace kuvocore
