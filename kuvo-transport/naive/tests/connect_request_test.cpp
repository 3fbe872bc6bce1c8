// The connection-free pieces of a CONNECT exchange: the padding header, the authority,
// the status text, the probe delay, and the rotation window of a "rotate" value.
#include "kuvo-transport/naive/connect_request.h"

#include <gtest/gtest.h>

#include "kuvo-transport/naive/node_hints.h"

namespace kuvo_transport::naive {
namespace {

using namespace std::chrono_literals;
using kuvo_common::IpAddr;
using kuvo_common::TargetHost;

// Checks the functions that prepare a CONNECT request and time or interpret its reply, mostly
// through tables of inputs and expected values, with no runtime or peer. They work from their
// arguments alone, except that the probe delay also reads a NaiveConnState, which its test fills
// by hand for each row. A refused input shows as nullopt for an authority and as zero for a
// rotation window.
TEST(PaddingHeader, ThirtyToSixtyOneCharactersSixteenChosenThenTildes) {
  const std::string_view chosen = "!#$()+<>?@[]^`{}";
  std::size_t shortest = 100, longest = 0;
  for (std::uint64_t draw = 0; draw < 2000; ++draw) {
    // Multiplying by a large odd constant spreads the small counter over all 64 bits, so 2000
    // draws can reach both ends of the 32 possible lengths.
    const std::string v = padding_header_value(draw * 0x9E3779B97F4A7C15);
    shortest = std::min(shortest, v.size());
    longest = std::max(longest, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i < 16)
        ASSERT_NE(chosen.find(v[i]), std::string_view::npos) << v;
      else
        ASSERT_EQ(v[i], '~') << v;
    }
  }
  EXPECT_EQ(shortest, 30u);
  EXPECT_EQ(longest, 61u);
  // 6 | 1 is 7, so both draws give the same seed.
  EXPECT_EQ(padding_header_value(7), padding_header_value(6)) << "the lowest bit is set before seeding";
}

TEST(ConnectAuthority, AddressesInTheirTextFormAndUnsendableNamesRefused) {
  EXPECT_EQ(connect_authority(TargetHost(IpAddr::v4(192, 0, 2, 7)), 80), "192.0.2.7:80");
  auto v6 = kuvo_common::parse_target_host("2001:db8::1");
  EXPECT_EQ(connect_authority(v6, 443), "[2001:db8::1]:443");
  EXPECT_EQ(connect_authority(TargetHost(std::string("web.kuvo.test")), 8080), "web.kuvo.test:8080");
  // Space, tab, NUL, DEL and CR LF each refuse the whole name. The NUL case passes its length
  // explicitly, as a plain literal would end at "a".
  for (const std::string& bad :
       std::vector<std::string>{"a b.test", "a\tb.test", std::string("a\0b", 3), "a\x7f", "a\r\nb"})
    EXPECT_EQ(connect_authority(TargetHost(bad), 443), std::nullopt) << bad;
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ReplyProbe, FromRoundTripSilenceAndCdn) {
  struct Case {
    std::uint32_t rtt;
    bool via_cdn;
    Stamp last_receive;
    std::chrono::milliseconds expected;
  };
  const Stamp now = 100000;
  // Silence of 25 s asks for a probe at once, while 19.999 s still gets the normal delay. A last
  // receive of 0 means nothing has arrived yet and does not count as a long silence: those rows
  // get 2 s, or 3 s through the CDN.
  const Case cases[] = {
      {50, false, now - 10, 800ms}, {400, false, now - 10, 1900ms}, {600, false, now - 10, 2000ms},
      {0, false, 0, 2000ms},        {50, false, now - 25000, 0ms},  {50, false, now - 19999, 800ms},
      {50, true, 0, 3000ms},
  };
  for (const Case& c : cases) {
    NaiveConnState state(std::make_shared<ConnActivity>(std::make_shared<std::atomic<Stamp>>(0)), c.via_cdn);
    state.activity->rtt_ms = c.rtt;
    state.activity->recv.last_ms = c.last_receive;
    EXPECT_EQ(reply_probe_delay(state, now), c.expected) << c.rtt << " " << c.last_receive;
  }
}

TEST(RotateHeader, WindowOrZero) {
  const auto window = [](std::uint64_t lo, std::uint64_t hi) { return lo << 32 | hi; };
  struct Case {
    std::string_view value;
    std::uint64_t expected;
  };
  // Bounds below 60 are raised to it, an upper bound below the lower one is lifted to match
  // (600-120 gives 600, 600), and values over 32 bits are capped. A number that overflows 64 bits,
  // a missing bound or a stray character gives zero; one leading plus is accepted.
  const Case cases[] = {
      {"10-20", window(60, 60)},
      {"120 - 600", window(120, 600)},
      {"600-120", window(600, 600)},
      {"300", 0},
      {"-5-10", 0},
      {"+90-+100", window(90, 100)},
      {"+-100", 0},
      {"90-", 0},
      {"9x-100", 0},
      {"99999999999-99999999999", window(4294967295, 4294967295)},
      {"1-18446744073709551616", 0},
      {"90-100\x01", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rotate(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace kuvo_transport::naive
