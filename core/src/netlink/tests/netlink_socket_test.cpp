/*
 * Checks the socket's request bytes and reply parsing against scripted datagrams, with no real
 * netlink involved. Each test hands one end of a datagram pair to adopt through a fixture and
 * keeps the other end to play the kernel. Replies are queued before the receive call; the pair
 * buffers them, so a single thread can play both sides. Expected bytes are written low byte first
 * while the headers are copied in host order, so the comparisons hold on a little-endian machine.
 */
#include "core/src/netlink/netlink_socket.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kuvocore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A netlink socket over one end of a datagram pair; the test plays the kernel at the other.
struct ScriptedNetlink {
  ScriptedNetlink() {
    int fds[2];
    // EXPECT rather than ASSERT, since the fatal form returns from the function and does not
    // compile in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    kernel = fds[1];
    ours = fds[0];
    socket.emplace(NetlinkSocket::adopt(fds[0]));
  }
  // Closes the kernel's end only; the other belongs to `socket`, whose destructor closes it.
  ~ScriptedNetlink() { ::close(kernel); }
  void reply(const Bytes& datagram) const {
    ASSERT_EQ(::send(kernel, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  Bytes sent() const {
    Bytes buffer(4096);
    // Without MSG_DONTWAIT a request that was never sent would hang the test; this way it shows up
    // as an empty buffer.
    const ssize_t got = ::recv(kernel, buffer.data(), buffer.size(), MSG_DONTWAIT);
    buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return buffer;
  }
  int kernel = -1;
  int ours = -1;  // owned by `socket`
  std::optional<NetlinkSocket> socket;
};

// One message: length, type, flags, sequence, port id, then the body; padded to 4 bytes
// unless `pad` is clear. `length` overrides the header's length field.
void add_message(Bytes& datagram, std::uint16_t type, const Bytes& body,
                 std::optional<std::uint32_t> length = {}, bool pad = true) {
  // An override changes only what the header claims, not the bytes appended, which is how the
  // malformed cases are made.
  const std::uint32_t size = length.value_or(static_cast<std::uint32_t>(16 + body.size()));
  Bytes header(16, 0);
  std::memcpy(header.data(), &size, 4);
  std::memcpy(header.data() + 4, &type, 2);
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  while (pad && datagram.size() % 4) datagram.push_back(0);
}

Bytes error_body(std::int32_t code) {
  // 20 bytes of body: 4 for the code and 16 for the echoed header, which stays zero as the parser
  // does not read it.
  Bytes body(20, 0);  // the code, then the request's header
  std::memcpy(body.data(), &code, 4);
  return body;
}

TEST(NetlinkSocket, RequestsAreTheHeadersThenTheAttributesWithRisingSequence) {
  ScriptedNetlink netlink;
  // One attribute: length 8, type 6, value 0x2328, which is 9000.
  const Bytes priority = {8, 0, 6, 0, 0x28, 0x23, 0, 0};
  for (std::uint32_t expected_sequence = 1; expected_sequence <= 3; ++expected_sequence) {
    const auto used = netlink.socket->send(33, NLM_F_ACK, 10, priority);
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, expected_sequence);
    // Length 36 is 28 bytes of headers and 8 of attribute; flags 5 are NLM_F_ACK (4) with the
    // NLM_F_REQUEST (1) that send adds.
    const Bytes expected = {36, 0, 0, 0, 33, 0,    5,    0,  static_cast<std::uint8_t>(expected_sequence),
                            0,  0, 0, 0, 0,  0,    0,    10, 0,
                            0,  0, 0, 0, 0,  0,    0,    0,  0,
                            0,  8, 0, 6, 0,  0x28, 0x23, 0,  0};
    EXPECT_EQ(netlink.sent(), expected) << "request " << expected_sequence;
  }
  // With no attributes the request is the headers alone.
  const auto dump = netlink.socket->send(26, NLM_F_DUMP, 0, {});
  ASSERT_TRUE(dump.has_value());
  const Bytes sent = netlink.sent();
  ASSERT_EQ(sent.size(), 28u);
  EXPECT_EQ(sent[0], 28);
  EXPECT_EQ(sent[6], 0x01);  // NLM_F_DUMP | NLM_F_REQUEST
  EXPECT_EQ(sent[7], 0x03);
}

TEST(NetlinkSocket, DumpGathersBodiesUntilItsEnd) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::vector<Bytes> bodies;
    int error = 0;
  };
  Bytes two_then_done;
  add_message(two_then_done, 24, {1, 2, 3, 4});
  add_message(two_then_done, 24, {5, 6, 7, 8, 9});  // padded: the next header is aligned
  add_message(two_then_done, NLMSG_DONE, {0, 0, 0, 0});
  // The first datagram has no DONE, so the dump must go on to the second, whose empty body still
  // counts as an entry.
  Bytes first_part;
  add_message(first_part, 24, {1});
  Bytes second_part;
  add_message(second_part, 24, {});
  add_message(second_part, NLMSG_DONE, {});
  Bytes error_zero;
  add_message(error_zero, 24, {1});
  add_message(error_zero, NLMSG_ERROR, error_body(0));
  // The error comes after a good message, so this also shows that bodies already gathered are not
  // returned with an error.
  Bytes error_exists;
  add_message(error_exists, 24, {1});
  add_message(error_exists, NLMSG_ERROR, error_body(-EEXIST));
  Bytes past_data;
  add_message(past_data, 24, {1});
  // Claims 200 bytes where 20 are left, so only the first body survives.
  add_message(past_data, 24, {2}, 200);
  Bytes under_header;
  add_message(under_header, 24, {1});
  // A length of 8 is less than the header itself; accepting it would make the body end before it
  // starts.
  add_message(under_header, 24, {2}, 8);
  const Bytes tiny = {1, 2, 3};  // under a header: dropped, the next datagram read
  Bytes done;
  add_message(done, NLMSG_DONE, {});
  const Case cases[] = {
      {"two messages in one datagram, done", {two_then_done}, {{1, 2, 3, 4}, {5, 6, 7, 8, 9}}},
      {"parts in two datagrams", {first_part, second_part}, {{1}, {}}},
      {"error 0 ends as success", {error_zero}, {{1}}},
      {"error -17", {error_exists}, {}, EEXIST},
      {"length past the data", {past_data}, {{1}}},
      {"length under a header", {under_header}, {{1}}},
      {"a datagram under a header", {tiny, done}, {}},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case, so datagrams one case leaves unread cannot reach the next.
    ScriptedNetlink netlink;
    for (const auto& datagram : c.datagrams) netlink.reply(datagram);
    const auto dump = netlink.socket->recv_dump();
    // Zero stands for a dump expected to succeed.
    if (c.error != 0) {
      ASSERT_FALSE(dump.has_value()) << c.name;
      EXPECT_EQ(dump.error().os_code(), c.error) << c.name;
    } else {
      ASSERT_TRUE(dump.has_value()) << c.name << ": " << dump.error().text();
      EXPECT_EQ(*dump, c.bodies) << c.name;
    }
  }
}

TEST(NetlinkSocket, AcknowledgementIsSuccessUnlessAnErrorCodeOrTooShort) {
  // One byte less than the 20 that recv_ack requires.
  Bytes short_reply(19, 0);
  Bytes done;
  // Exactly 20 bytes and not an error message, so it passes as success at the lower limit.
  add_message(done, NLMSG_DONE, {0, 0, 0, 0});
  Bytes refused;
  add_message(refused, NLMSG_ERROR, error_body(-EPERM));
  Bytes accepted;
  add_message(accepted, NLMSG_ERROR, error_body(0));
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::string> error;
    int os_code = 0;
  };
  const Case cases[] = {
      {"19 bytes", short_reply, std::string(kTruncatedReply)},
      {"done", done, std::nullopt},
      {"error 0", accepted, std::nullopt},
      {"refused", refused, IoError::from_errno(EPERM).text(), EPERM},
  };
  for (const auto& c : cases) {
    ScriptedNetlink netlink;
    netlink.reply(c.reply);
    const auto ack = netlink.socket->recv_ack();
    if (!c.error) {
      EXPECT_TRUE(ack.has_value()) << c.name << ": " << ack.error().text();
      continue;
    }
    ASSERT_FALSE(ack.has_value()) << c.name;
    EXPECT_EQ(ack.error().text(), *c.error) << c.name;
    EXPECT_EQ(ack.error().os_code(), c.os_code) << c.name;
  }
}

TEST(NetlinkSocket, SilentKernelEndsTheDumpWithATimeOut) {
  ScriptedNetlink netlink;
  // Reads the limit back through `ours`, which stays a valid descriptor number while `socket` is
  // alive.
  timeval limit{};
  socklen_t size = sizeof limit;
  ASSERT_EQ(::getsockopt(netlink.ours, SOL_SOCKET, SO_RCVTIMEO, &limit, &size), 0);
  EXPECT_EQ(limit.tv_sec, 3);
  EXPECT_EQ(limit.tv_usec, 0);
  // Nothing was queued, so this call really waits about three seconds before recv gives up with
  // EAGAIN.
  const auto dump = netlink.socket->recv_dump();
  ASSERT_FALSE(dump.has_value());
  EXPECT_EQ(dump.error().os_code(), EAGAIN);
}

}  // namespace
}  // namespace kuvocore
