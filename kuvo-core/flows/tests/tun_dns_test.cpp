// Answers of the tunnel's DNS sessions: the size a query allows, the cut of a longer
// answer, and the session loop's replies.
#include "kuvo-core/flows/tun_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-core/flows/tests/flow_bench.h"
#include "kuvo-net/dns/resolver.h"

namespace kuvo_core {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A message with one question for "a.example" and the given records after it; each
// record is (type, class) with a root name and no data. Counts as given.
Bytes message(std::size_t answers, std::size_t authority, std::size_t additional,
              const std::vector<std::pair<std::uint16_t, std::uint16_t>>& records) {
  Bytes m{0x12, 0x34, 0x01, 0x00};
  put16(m, 1);
  put16(m, answers);
  put16(m, authority);
  put16(m, additional);
  m.insert(m.end(), {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});
  for (auto [type, klass] : records) {
    m.push_back(0);
    put16(m, type);
    put16(m, klass);
    m.insert(m.end(), {0, 0, 0, 0, 0, 0});
  }
  return m;
}

TEST(TunDns, AnswerLimitOfAQuery) {
  Bytes overrun = message(0, 0, 1, {{41, 4096}});
  overrun[overrun.size() - 1] = 9;  // the OPT record claims data past the end
  const struct {
    const char* what;
    Bytes query;
    std::size_t limit;
  } cases[] = {
      {"11 bytes", Bytes(11, 0), 512},
      {"no OPT", message(0, 0, 0, {}), 512},
      {"OPT 4096", message(0, 0, 1, {{41, 4096}}), 4096},
      {"OPT 400", message(0, 0, 1, {{41, 400}}), 512},
      {"OPT 513", message(0, 0, 1, {{41, 513}}), 513},
      {"OPT after another additional record", message(0, 0, 2, {{1, 1}, {41, 1232}}), 1232},
      {"OPT in the answer section", message(1, 0, 0, {{41, 4096}}), 512},
      {"OPT in the authority section", message(0, 1, 0, {{41, 4096}}), 512},
      {"records past the end", overrun, 512},
      {"counted records missing", message(0, 0, 2, {{41, 4096}}), 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dns_answer_limit(c.query), c.limit) << c.what;
  }
}

TEST(TunDns, LongerAnswerIsCutToHeaderAndQuestionWithTc) {
  Bytes answer = message(3, 1, 1, {});
  const std::size_t question_end = answer.size();
  answer.resize(513, 0xEE);
  const Bytes cut = fit_dns_answer(answer, 512);
  ASSERT_EQ(cut.size(), question_end);
  EXPECT_EQ(cut[2], 0x01 | 0x02);
  EXPECT_EQ(Bytes(cut.begin() + 4, cut.begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(cut.begin() + 12, cut.end()), Bytes(answer.begin() + 12, answer.begin() + question_end));

  EXPECT_EQ(fit_dns_answer(Bytes(answer.begin(), answer.begin() + 512), 512).size(), 512u)
      << "fits unchanged";

  // A question section that runs past the end leaves the header alone, question count 0.
  Bytes broken(600, 0x3F);  // labels of 63 bytes that never end
  broken[4] = 0;
  broken[5] = 1;
  const Bytes header_only = fit_dns_answer(broken, 512);
  ASSERT_EQ(header_only.size(), 12u);
  EXPECT_EQ(Bytes(header_only.begin() + 4, header_only.end()), Bytes(8, 0));
  EXPECT_TRUE(header_only[2] & 0x02);
}

TEST(TunDns, SessionAnswersFromTheAskedAddressAndLogsFailures) {
  kuvo_common::LogCapture log;
  auto instance = std::make_shared<Instance>();
  auto resolver = std::make_shared<kuvo_net::dns::DnsResolver>();
  resolver->final_kind = kuvo_net::dns::DnsServerKind::Fake;
  resolver->fake_ips = [](std::string_view) -> std::optional<IpAddr> { return IpAddr::v4(198, 18, 0, 9); };
  instance->dns.resolver = resolver;

  testing::Stepper step;
  const SocketAddr app{IpAddr::v4(172, 19, 0, 2), 5353};
  const SocketAddr asked{IpAddr::v4(192, 0, 2, 53), 53};
  testing::UdpStackEnd stack(app, asked);
  auto done = step.start(dns_session(*stack.session, instance));
  stack.send(message(0, 0, 0, {}));
  stack.send(Bytes{1, 2, 3});  // not a query: the resolver refuses it
  stack.datagrams.close();
  ASSERT_TRUE(step.settle_until(done));

  const auto replies = stack.drain();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].source, asked);
  EXPECT_EQ(replies[0].destination, app);
  EXPECT_EQ(replies[0].payload[0], 0x12);
  EXPECT_EQ(replies[0].payload[1], 0x34);
  EXPECT_THAT(log.messages(), ::testing::Contains(::testing::StartsWith("DNS: ")));
}

}  // namespace
}  // namespace kuvo_core
