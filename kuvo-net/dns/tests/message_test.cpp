/*
 * Checks the DNS wire format byte for byte, in both directions: names, questions and answers are
 * decoded, and names, queries, replies and address answers are built. The table-driven tests put
 * hand-made messages through one function and print the row's label when a check fails. Wire
 * assembles the bytes field by field, which lets a test hold malformed messages that the builders
 * under test would not produce. Rows that expect a refusal go through expect_protocol_error, which
 * compares the error's kind and its exact text. The built address answer is also fed back to the
 * parser, so the two sides are checked against each other.
 */
#include "kuvo-net/dns/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kuvo-net/dns/tests/wire.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {
namespace {

using kuvo_common::EngineErrorKind;
using kuvo_common::IpAddr;
using testing::Wire;

// An expected Protocol error with its fixed text, or a success.
template <class T>
void expect_protocol_error(const kuvo_common::EngineResult<T>& r, std::string_view text,
                           const std::string& what) {
  // A failed ASSERT returns from this helper, not from the calling test, and so keeps error() from
  // being read on a success. The caller's loop then goes on with its next row.
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Protocol) << what;
  EXPECT_EQ(r.error().detail(), text) << what;
}

// Writes the length byte as given, without a limit of 63, and adds no terminating zero, so a
// caller can append another label or end the name itself. The length must fit in one byte because
// of the cast.
Wire repeat_label(std::size_t len, char c) {
  Wire w;
  w.u8(static_cast<std::uint8_t>(len)).text(std::string(len, c));
  return w;
}

TEST(DecodeDnsName, NamesPointersAndLimits) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> message;
    std::size_t offset;
    std::string name;        // expected name when `error` is empty
    std::size_t next;        // expected next offset
    std::string_view error;  // expected error text
  };
  // "b" at 0, then "a" + pointer to 0 at 3.
  const auto a_then_pointer = Wire().name("b").raw({1, 'a', 0xC0, 0x00}).bytes;
  // 16 pointers in a row, each to the one before, ending at a name: allowed; 17 are not.
  auto chain = [](int pointers) {
    // "end" takes five bytes and a pointer two, so the pointers start at 5, 7, 9 and so on. With
    // 16 of them the last is at 5 + 15 * 2 = 35.
    Wire w;
    w.name("end");  // offsets 0..4
    std::uint16_t prev = 0;
    for (int i = 0; i < pointers; ++i) {
      const auto here = static_cast<std::uint16_t>(w.bytes.size());
      w.pointer(prev);
      prev = here;
    }
    // The offset of the last pointer is the place to start decoding: from there the chain is
    // walked back, one pointer at a time, to the name at 0.
    return std::pair(w.bytes, std::size_t{prev});
  };
  const auto [chain16, start16] = chain(16);
  const auto [chain17, start17] = chain(17);
  // 191 + "." + 63 = 255 bytes of text: the longest name; one byte more is refused.
  Wire longest = repeat_label(0xBF, 'x');
  // 0xBF has the top bits 10, not the 11 that marks a pointer, so it is taken as a length of 191.
  // On the wire the name is 1 + 191 + 1 + 63 + 1 = 257 bytes, which is the expected next offset,
  // while its text is 255.
  longest.u8(63).text(std::string(63, 'y')).u8(0);
  Wire too_long = repeat_label(0xBF, 'x');
  too_long.u8(64).text(std::string(64, 'y')).u8(0);
  Wire label80 = repeat_label(0x50, 'q');
  label80.u8(0);

  // The next offset counts the bytes at the place where the name was met, not at a pointer's
  // target: "a" plus a pointer at 3 ends at 3 + 2 + 2 = 7. A pointer past the end gives the same
  // error as a loop. Bytes from 0x80 are read as code points and written as UTF-8, so 0xC3 becomes
  // C3 83; that literal is split because "\x83a" would be read as one escape.
  const Case cases[] = {
      {"root", {0}, 0, "", 1, ""},
      {"letters lowered", Wire().raw({3, 'A', 'B', 'C', 3, 'd', 'E', 'f', 0}).bytes, 0, "abc.def", 9, ""},
      {"at an offset", Wire().raw({9, 9, 1, 'x', 0}).bytes, 2, "x", 5, ""},
      {"next is after the first pointer", a_then_pointer, 3, "a.b", 7, ""},
      {"pointer chain of 16", chain16, start16, "end", start16 + 2, ""},
      {"pointer chain of 17", chain17, start17, "", 0, text::kCompressionLoop},
      {"pointer to itself", {0xC0, 0x00}, 0, "", 0, text::kCompressionLoop},
      {"forward pointer to itself", {1, 'a', 0xC0, 0x02}, 0, "", 0, text::kCompressionLoop},
      {"pointer past the end", {0xC0, 0x10}, 0, "", 0, text::kCompressionLoop},
      {"pointer cut short", {1, 'a', 0xC0}, 0, "", 0, text::kPointerTruncated},
      {"offset at the end", {1, 'a', 0}, 3, "", 0, text::kNameTruncated},
      {"no terminating zero", {1, 'a'}, 0, "", 0, text::kNameTruncated},
      {"label past the end", {5, 'a', 'b'}, 0, "", 0, text::kLabelPastEnd},
      {"label of 0x50 bytes is taken", label80.bytes, 0, std::string(80, 'q'), 82, ""},
      {"255 bytes", longest.bytes, 0, std::string(0xBF, 'x').append(".").append(63, 'y'), 257, ""},
      {"256 bytes", too_long.bytes, 0, "", 0, text::kNameTooLong},
      {"bytes from 0x80 become characters",
       {3, 0xC3, 'A', 0xFF, 0},
       0,
       "\xC3\x83"
       "a\xC3\xBF",
       5,
       ""},
      {"other ASCII unchanged", {3, '_', '.', 0x01, 0}, 0, std::string("_.\x01", 3), 5, ""},
  };
  for (const auto& c : cases) {
    const auto r = decode_dns_name(c.message, c.offset);
    if (!c.error.empty()) {
      expect_protocol_error(r, c.error, c.what);
      continue;
    }
    // Unlike a failure inside the helper, a failure here ends the whole test, because the lines
    // below dereference the result.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << kuvo_common::fmt_engine_error(r.error());
    EXPECT_EQ(r->name, c.name) << c.what;
    EXPECT_EQ(r->next, c.next) << c.what;
  }
}

TEST(DecodeDnsName, NonAsciiBytesCountTwiceTowardsTheLimit) {
  // 127 bytes of 0xE9 make 254 bytes of text; with "." and one more label byte the
  // text would pass 255.
  Wire w;
  // The message is only 1 + 127 + 3 = 131 bytes long, so the refusal shows that the limit is
  // applied to the decoded text: 254 + 1 + 1 = 256.
  w.u8(127);
  for (int i = 0; i < 127; ++i) w.u8(0xE9);
  w.raw({1, 'a', 0});
  expect_protocol_error(decode_dns_name(w.bytes, 0), text::kNameTooLong, "two-byte characters");
}

TEST(ParseDnsQuestion, FirstQuestionOnly) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> message;
    std::optional<DnsQuestion> question;
    std::string_view error;
  };
  auto with_edns = Wire::query(0xBEEF, "Example.COM", 28);
  with_edns.bytes[11] = 1;  // ARCOUNT 1
  // An OPT record: root name, type 41, the UDP payload size in the class field, then a zero TTL
  // and no data. It follows the question and must not disturb its parsing.
  with_edns.u8(0).u16(41).u16(4096).u32(0).u16(0);
  Wire two;
  two.header(7, 0x8500, 2, 0).name("first").u16(1).u16(1).name("second").u16(28).u16(1);
  Wire twelve;
  // The header promises a question but the message ends at byte 12, so the error comes from
  // decoding the name, not from the header length check.
  twelve.header(1, 0x0100, 1, 0);
  Wire no_question;
  // Question bytes are present, but the count in the header is 0, and the count decides.
  no_question.header(1, 0x0100, 0, 0).name("x").u16(1).u16(1);
  Wire three_after;
  // Type and class need four bytes after the name; here there are three.
  three_after.header(1, 0x0100, 1, 0).name("x").raw({0, 1, 0});

  const Case cases[] = {
      {"with an EDNS record", with_edns.bytes, DnsQuestion{"example.com", 0xBEEF, 28, 1}, ""},
      {"second question and flags ignored", two.bytes, DnsQuestion{"first", 7, 1, 1}, ""},
      {"class as sent", Wire().header(2, 0, 1, 0).name("a").u16(16).u16(3).bytes, DnsQuestion{"a", 2, 16, 3},
       ""},
      {"11 bytes", std::vector<std::uint8_t>(11, 0), std::nullopt, text::kMessageTooShort},
      {"no question", no_question.bytes, std::nullopt, text::kNoQuestion},
      {"exactly a header", twelve.bytes, std::nullopt, text::kNameTruncated},
      {"question cut short", three_after.bytes, std::nullopt, text::kQuestionTruncated},
  };
  for (const auto& c : cases) {
    const auto r = parse_dns_question(c.message);
    if (c.question) {
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(*r, *c.question) << c.what;
    } else {
      expect_protocol_error(r, c.error, c.what);
    }
  }
}

TEST(EncodeDnsName, SkipsEmptyPiecesAndCutsLongLabels) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> wire;
  };
  // A label of 70 bytes is cut to 63 and the other 7 are dropped, not carried into a second label.
  std::vector<std::uint8_t> cut{63};
  cut.insert(cut.end(), 63, 'L');
  cut.push_back(0);
  const Case cases[] = {
      {"", {0}},
      {".", {0}},
      {"abc.def", Wire().name("abc.def").bytes},
      {".a..b.", Wire().name("a.b").bytes},
      {std::string(70, 'L'), cut},
  };
  for (const auto& c : cases) {
    // The byte already in the buffer shifts the result by one, so an encoder that cleared the
    // buffer first would fail the comparison below.
    Bytes out{0xAA};  // appends
    encode_dns_name(c.name, out);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.wire) << c.name;
  }
}

TEST(BuildDnsMessages, ExactBytes) {
  EXPECT_EQ(build_dns_query(0x1234, "example.com", 28), Wire::query(0x1234, "example.com", 28).bytes);

  const DnsQuestion q{"a.example", 0x0102, 28, 1};
  Wire nx;
  // 0x8183 marks a response with recursion desired and available and code 3, NXDOMAIN; 0x8180
  // below differs only in its code, 0. The identifier and the question are repeated from q.
  nx.header(0x0102, 0x8183, 1, 0).name("a.example").u16(28).u16(1);
  EXPECT_EQ(build_dns_reply(q, kRcodeNxDomain), nx.bytes);

  Wire noerror;
  noerror.header(0x0102, 0x8180, 1, 0).name("a.example").u16(28).u16(1);
  EXPECT_EQ(build_dns_reply(q, kRcodeNoError), noerror.bytes);

  // An AAAA question answered with an IPv4 address gets an A record.
  const IpAddr addrs[] = {IpAddr::v4(198, 18, 0, 5), *IpAddr::parse("2001:db8::1")};
  Wire answer;
  answer.header(0x0102, 0x8180, 1, 2).name("a.example").u16(28).u16(1);
  // The record type follows the address family, not the question's type, and the records keep the
  // order of the addresses given.
  answer.record(1, 1, {198, 18, 0, 5});
  answer.record(28, 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(build_address_answer(q, addrs, 1), answer.bytes);

  // The answer reads back as what it carries.
  const auto summary = parse_dns_answer(answer.bytes);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->addresses, std::vector<IpAddr>(std::begin(addrs), std::end(addrs)));
  EXPECT_EQ(summary->ttl, 1u);
}

TEST(ParseDnsAnswer, AddressesAndSmallestTtl) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> message;
    std::vector<IpAddr> addresses;
    std::uint32_t ttl;
    std::string_view error;
  };
  // The question name starts right after the 12-byte header, which is why the records below can
  // name it with a pointer to 12.
  auto answer = [](std::uint16_t an) {
    Wire w;
    w.header(9, 0x8180, 1, an).name("n.example").u16(1).u16(1);
    return w;
  };
  const IpAddr one = IpAddr::v4(10, 0, 0, 1), two = IpAddr::v4(10, 0, 0, 2);
  const IpAddr six = *IpAddr::parse("fd00::6");

  // The CNAME's TTL of 10 is not counted, so the smallest is 60, from the two A records.
  Wire cname_two_a = answer(3);
  cname_two_a.pointer(12).u16(5).u16(1).u32(10).u16(4).raw({1, 'c', 0xC0, 12});
  cname_two_a.record(1, 300, {10, 0, 0, 1}).record(1, 60, {10, 0, 0, 2});
  Wire only_cname = answer(1);
  only_cname.pointer(12).u16(5).u16(1).u32(10).u16(2).pointer(12);
  // The skipped records carry the lowest TTLs, 5 and 1. The expected 50 is the smaller of 50 and
  // 70 from the two records that are kept.
  Wire mixed = answer(4);
  mixed.record(28, 50, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6});
  mixed.record(1, 5, {10, 0, 0, 1, 9});     // wrong length: skipped
  mixed.record(16, 1, {3, 'a', 'b', 'c'});  // TXT: skipped, its TTL ignored
  mixed.record(1, 70, {10, 0, 0, 2});
  Wire max_ttl = answer(1);
  max_ttl.record(1, 0xFFFFFFFF, {10, 0, 0, 1});
  // The second record declares four data bytes and has two. Parsing stops there without an error,
  // and its TTL of 5 does not lower the 30 already found.
  Wire cut_record = answer(2);
  cut_record.record(1, 30, {10, 0, 0, 1}).pointer(12).u16(1).u16(1).u32(5).u16(4).raw({10, 0});
  Wire cut_fixed = answer(2);
  cut_fixed.record(1, 30, {10, 0, 0, 1}).pointer(12).u16(1).u16(1);
  Wire authority = answer(1);
  authority.bytes[9] = 1;  // NSCOUNT 1: not read
  authority.record(1, 30, {10, 0, 0, 1}).record(1, 1, {10, 0, 0, 2});
  // The record's name points at its own offset. This makes the whole parse fail, whereas a record
  // cut short just ends the list.
  Wire looped = answer(1);
  looped.pointer(static_cast<std::uint16_t>(looped.bytes.size()))
      .u16(1)
      .u16(1)
      .u32(1)
      .u16(4)
      .raw({1, 1, 1, 1});
  Wire no_question_body;
  no_question_body.header(9, 0x8180, 1, 0);

  const Case cases[] = {
      {"CNAME then two A", cname_two_a.bytes, {one, two}, 60, ""},
      {"only a CNAME", only_cname.bytes, {}, 0, ""},
      {"mixed records", mixed.bytes, {six, two}, 50, ""},
      {"largest TTL counts as none", max_ttl.bytes, {one}, 0, ""},
      {"record data cut short", cut_record.bytes, {one}, 30, ""},
      {"record fields cut short", cut_fixed.bytes, {one}, 30, ""},
      {"authority not read", authority.bytes, {one}, 30, ""},
      {"header only", Wire().header(9, 0x8180, 0, 0).bytes, {}, 0, ""},
      {"11 bytes", std::vector<std::uint8_t>(11, 0), {}, 0, text::kAnswerTooShort},
      {"question name missing", no_question_body.bytes, {}, 0, text::kNameTruncated},
      {"loop in a record name", looped.bytes, {}, 0, text::kCompressionLoop},
  };
  for (const auto& c : cases) {
    const auto r = parse_dns_answer(c.message);
    if (!c.error.empty()) {
      expect_protocol_error(r, c.error, c.what);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << kuvo_common::fmt_engine_error(r.error());
    EXPECT_EQ(r->addresses, c.addresses) << c.what;
    EXPECT_EQ(r->ttl, c.ttl) << c.what;
  }
}

// The tables compare only the detail text; this one checks the complete line as it is shown, with
// the prefix for the error kind.
TEST(DnsErrors, TextsCarryTheProtocolPrefix) {
  const auto r = parse_dns_question(std::vector<std::uint8_t>(3, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(kuvo_common::fmt_engine_error(r.error()), "протокол: DNS: сообщение короче заголовка");
}

}  // namespace
}  // namespace kuvo_net::dns
