// The policy-rule sweep against a scripted kernel: each socket the sweep opens gets the
// replies queued for it, and the requests it sent are read back.
#include "core/src/engine_run/rule_sweep.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/src/netlink/netlink_attributes.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length counts the 16-byte header too, so a 4-byte body gives 20. Flags, sequence and sender
// stay zero. No padding is added, so a body's size must be a multiple of 4 for the next message to
// start where netlink expects it.
void put_message(Bytes& datagram, std::uint16_t type, const Bytes& body) {
  const auto length = static_cast<std::uint32_t>(16 + body.size());
  Bytes header(16, 0);
  std::memcpy(header.data(), &length, 4);
  std::memcpy(header.data() + 4, &type, 2);
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
}

// The length of 8 covers the attribute's own 4-byte header and the 4-byte value, which already
// ends on netlink's 4-byte boundary.
void put_attribute(Bytes& bytes, std::uint16_t type, std::uint32_t value) {
  const std::uint16_t length = 8;
  const auto at = bytes.size();
  bytes.resize(at + 8);
  std::memcpy(bytes.data() + at, &length, 2);
  std::memcpy(bytes.data() + at + 2, &type, 2);
  std::memcpy(bytes.data() + at + 4, &value, 4);
}

// A rule or route body: the 12-byte header (family, table byte) and its attributes.
Bytes body(std::uint8_t family, std::uint8_t table_byte, std::optional<std::uint32_t> priority,
           std::optional<std::uint32_t> table) {
  // The table attribute is written before the priority, the opposite of the order expected from
  // the fallback deletion. A byte comparison can thus tell a rebuilt request from a copied one.
  Bytes bytes(12, 0);
  bytes[0] = family;
  bytes[4] = table_byte;
  if (table) put_attribute(bytes, 15, *table);
  if (priority) put_attribute(bytes, 6, *priority);
  return bytes;
}

// Route bodies go out as RTM_NEWRULE as well, so these tests hold only while the sweep does not
// sort dump replies by message type. The DONE message ends the dump, and with no bodies it is the
// whole reply.
Bytes dump_reply(const std::vector<Bytes>& bodies) {
  Bytes datagram;
  for (const auto& b : bodies) put_message(datagram, RTM_NEWRULE, b);
  put_message(datagram, NLMSG_DONE, {0, 0, 0, 0});
  return datagram;
}

// The body is the result code followed by 16 bytes where netlink echoes the request's header, left
// zero here. Code 0 means done; a refusal is a negative errno.
Bytes ack(std::int32_t code) {
  Bytes error(20, 0);
  std::memcpy(error.data(), &code, 4);
  Bytes datagram;
  put_message(datagram, NLMSG_ERROR, error);
  return datagram;
}

// The kernel's side: a reply per socket in opening order; what each socket sent.
struct ScriptedKernel {
  // Taken from the front, one for each socket opened. Once the queue is empty, a new socket gets
  // no reply.
  std::deque<Bytes> replies;
  // Owned here and closed by the destructor. The index is the opening order, which request()
  // relies on.
  std::vector<int> kernel_ends;
  ~ScriptedKernel() {
    for (int fd : kernel_ends) ::close(fd);
  }
  // The returned hook keeps a pointer to this object, so the kernel must outlive the sweep that
  // uses it.
  RuleSweepNet net(bool tunnel = false) {
    return {.open_socket = [this]() -> std::expected<NetlinkSocket, IoError> {
              int fds[2];
              // Datagram sockets keep message boundaries as netlink does. The reply is sent before
              // the sweep has asked for anything and waits in the socket's buffer, so the script
              // needs no thread of its own.
              if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
                return std::unexpected(IoError::from_errno(errno));
              kernel_ends.push_back(fds[1]);
              if (!replies.empty()) {
                ::send(fds[1], replies.front().data(), replies.front().size(), 0);
                replies.pop_front();
              }
              // The sweep's end now belongs to the NetlinkSocket. The other end stays open, so the
              // request can still be read after the sweep has closed its own.
              return NetlinkSocket::adopt(fds[0]);
            },
            .tunnel_exists = [tunnel] { return tunnel; }};
  }
  // The request socket `index` sent (read once): its type, family and attributes.
  struct Request {
    std::uint16_t type = 0;
    std::uint8_t family = 0;
    Bytes attributes;
  };
  Request request(std::size_t index) const {
    Bytes buffer(4096);
    // Does not wait: a socket that sent nothing gives an empty Request instead of hanging the
    // test.
    const ssize_t got = ::recv(kernel_ends.at(index), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // 28 is the 16-byte message header plus the 12-byte rule header. The family is the first byte
    // after the former, and the attributes follow the latter.
    if (got < 28) return {};
    Request request;
    std::memcpy(&request.type, buffer.data() + 4, 2);
    request.family = buffer[16];
    request.attributes.assign(buffer.begin() + 28, buffer.begin() + got);
    return request;
  }
};

TEST(RuleSweep, RemovesBandRulesOfTheTunnelTableOnly) {
  ScriptedKernel kernel;
  // The replies are in the order the sweep opens its sockets: routes, IPv4 rules, IPv6 rules, then
  // one socket per deletion. Rule 9003 names table 100 in the header byte and 9004 in the
  // attribute, so both forms of a foreign table are covered.
  kernel.replies = {
      dump_reply({body(AF_INET, 254, std::nullopt, std::nullopt)}),  // routes: main table only
      dump_reply({body(AF_INET, 0, 8999, 2022), body(AF_INET, 0, 9000, 2022), body(AF_INET, 0, 9015, 2022),
                  body(AF_INET, 0, 9016, 2022), body(AF_INET, 100, 9003, std::nullopt),
                  body(AF_INET, 252, 9004, 100)}),
      dump_reply({body(AF_INET6, 0, 9007, 2022)}),
      ack(0),
      ack(0),
      ack(0),
  };
  EXPECT_EQ(sweep_rules(kernel.net()), (RuleSweepCounts{.removed = 3, .failed = 0}));
  ASSERT_EQ(kernel.kernel_ends.size(), 6u);
  const auto routes = kernel.request(0);
  EXPECT_EQ(routes.type, RTM_GETROUTE);
  EXPECT_EQ(routes.family, AF_UNSPEC);
  const auto rules = kernel.request(1);
  EXPECT_EQ(rules.type, RTM_GETRULE);
  EXPECT_EQ(rules.family, AF_INET);
  EXPECT_EQ(kernel.request(2).family, AF_INET6);
  // Each deletion carries the rule's own family and attributes unchanged.
  const std::pair<std::uint8_t, std::uint32_t> deleted[] = {
      {AF_INET, 9000}, {AF_INET, 9015}, {AF_INET6, 9007}};
  // Sockets 0 to 2 were the dumps, so deletions start at 3 and follow the order in which the rules
  // were listed.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto request = kernel.request(3 + i);
    EXPECT_EQ(request.type, RTM_DELRULE);
    EXPECT_EQ(request.family, deleted[i].first);
    EXPECT_EQ(attribute_u32(request.attributes, 6), deleted[i].second);
    EXPECT_EQ(attribute_u32(request.attributes, 15), 2022u);
  }
}

// A refused deletion is tried once more on a new socket with only priority and table. The rule
// counts once, by the outcome of the second try, and even ENOENT there counts as failed. A 19-byte
// answer is too short for a message header and a code, and is handled like a refusal.
TEST(RuleSweep, RefusedDeletionFallsBackToPriorityAndTable) {
  struct Case {
    const char* name;
    std::vector<Bytes> acks;
    std::string logged;
  };
  const Case cases[] = {
      {"refused once", {ack(-EINVAL), ack(0)}, "[vpn] [cleanup] убрано осиротевших правил маршрутизации: 1"},
      {"refused twice",
       {ack(-EINVAL), ack(-ENOENT)},
       "[vpn] [cleanup] не удалось убрать правил: 1 (останутся до перезагрузки)"},
      {"truncated then refused",
       {Bytes(19, 0), ack(-EPERM)},
       "[vpn] [cleanup] не удалось убрать правил: 1 (останутся до перезагрузки)"},
  };
  for (const auto& c : cases) {
    ScriptedKernel kernel;
    kernel.replies = {dump_reply({}), dump_reply({body(AF_INET, 0, 9005, 2022)}), dump_reply({})};
    for (const auto& a : c.acks) kernel.replies.push_back(a);
    testing::CapturedStderr log;
    sweep_and_log_rules(kernel.net());
    log.restore();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
    // Three dumps and two deletion attempts make five sockets, so the fallback is the one at index
    // 4.
    ASSERT_EQ(kernel.kernel_ends.size(), 5u) << c.name;
    const auto fallback = kernel.request(4);
    EXPECT_EQ(fallback.type, RTM_DELRULE) << c.name;
    EXPECT_EQ(fallback.family, AF_INET) << c.name;
    // Compared byte for byte, so the fallback must carry these two attributes in this order and
    // nothing else.
    Bytes expected;
    put_attribute(expected, 6, 9005);
    put_attribute(expected, 15, 2022);
    EXPECT_EQ(fallback.attributes, expected) << c.name;
  }
}

TEST(RuleSweep, LiveTunnelTouchesNoRule) {
  {
    ScriptedKernel kernel;  // the interface exists: not even a dump
    EXPECT_EQ(sweep_rules(kernel.net(true)), RuleSweepCounts{});
    EXPECT_TRUE(kernel.kernel_ends.empty());
  }
  // A route in table 2022, named by the attribute (the header byte cannot hold it).
  ScriptedKernel kernel;
  // The rule reply is bait: a sweep that missed the live route would open a second socket and find
  // rule 9000 to delete.
  kernel.replies = {
      dump_reply({body(AF_INET, 254, std::nullopt, std::nullopt), body(AF_INET, 252, std::nullopt, 2022)}),
      dump_reply({body(AF_INET, 0, 9000, 2022)})};
  EXPECT_EQ(sweep_rules(kernel.net()), RuleSweepCounts{});
  EXPECT_EQ(kernel.kernel_ends.size(), 1u) << "rules were dumped";
}

}  // namespace
}  // namespace kuvocore
