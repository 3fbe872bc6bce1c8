#include "kuvo-catalogue/ascii_label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kuvo-common/unicode_case.h"

namespace kuvo_catalogue {
namespace {

std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (const char32_t c : code_points) kuvo_common::append_utf8(out, c);
  return out;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The sample strings of RFC 3492 section 7.1 (all but (S), which is plain ASCII with
// a dot): name, code points, Punycode.
struct Rfc3492Sample {
  const char* name;
  std::u32string input;
  std::string punycode;
};
const Rfc3492Sample samples[] = {
#include "rfc3492_samples.inc"
};

// The outputs mark letter case with the samples' case flags, which a
// lower-casing encoder does not carry, so the comparison ignores it.
TEST(AsciiLabel, EncodesTheRfc3492Samples) {
  for (const auto& s : samples) {
    const auto ascii = ascii_domain(utf8(s.input));
    ASSERT_TRUE(ascii) << s.name;
    EXPECT_EQ(*ascii, "xn--" + ascii_lower(s.punycode)) << s.name;
  }
}

TEST(AsciiLabel, ConvertsLabelByLabel) {
  const struct {
    const char* domain;
    const char* ascii;
  } cases[] = {
      {"Example.COM", "Example.COM"},  // ASCII labels keep their capitals
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},  // capitals lower-cased before encoding
      {"Bücher.Example", "xn--bcher-kva.Example"},
      {"www.münchen.DE", "www.xn--mnchen-3ya.DE"},
      {"😀.com", "xn--e28h.com"},
      {"", ""},
      {"a..b", "a..b"},  // empty labels stay empty
      {".рф.", ".xn--p1ai."},
  };
  for (const auto& c : cases) {
    const auto ascii = ascii_domain(c.domain);
    ASSERT_TRUE(ascii) << c.domain;
    EXPECT_EQ(*ascii, c.ascii) << c.domain;
  }
}

TEST(AsciiLabel, StepsThroughTheLabels) {
  DomainLabels labels("Mail.ПОЧТА.ru");
  std::vector<std::string> seen;
  while (auto label = next_ascii_label(labels)) {
    ASSERT_TRUE(*label);
    seen.push_back(**label);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Mail", "xn--80a1acny", "ru"}));
  EXPECT_FALSE(next_ascii_label(labels)) << "the labels stay used up";
}

TEST(AsciiLabel, OverflowFailsTheWholeName) {
  // Many basic code points ahead of one very high code point: the first delta,
  // (0x10FFFF - 0x80) * (basic + 1), passes 2^32 - 1.
  const std::string huge = std::string(4000, 'a') + utf8(U"\U0010FFFF");
  const std::string domain = "ok.пример." + huge + ".com";
  DomainLabels labels(domain);
  ASSERT_TRUE(next_ascii_label(labels)->has_value());
  ASSERT_TRUE(next_ascii_label(labels)->has_value());
  const auto failed = next_ascii_label(labels);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), AsciiLabelError::overflow);
  EXPECT_FALSE(ascii_domain(domain));

  // Just below the limit the same shape still encodes.
  EXPECT_TRUE(ascii_domain(std::string(3000, 'a') + utf8(U"\U0010FFFF")));
}

TEST(AsciiLabel, InvalidUtf8FailsTheName) {
  DomainLabels labels("ok.\xD0\xBF\xFF.com");
  ASSERT_TRUE(next_ascii_label(labels)->has_value());
  EXPECT_EQ(next_ascii_label(labels)->error(), AsciiLabelError::invalid_utf8);
  EXPECT_FALSE(ascii_domain("ok.\xD0\xBF\xFF.com"));
}

// Decoding gives back the samples' code points; their case flags only change the
// letter case of basic code points, which decoding keeps as written.
TEST(AsciiLabel, DecodesTheRfc3492Samples) {
  for (const auto& s : samples) {
    const auto decoded = punycode_decode(s.punycode);
    ASSERT_TRUE(decoded) << s.name;
    EXPECT_EQ(*decoded, s.input) << s.name;
    // And the lower-case form round-trips through the encoder.
    const auto encoded = punycode_encode(*decoded);
    ASSERT_TRUE(encoded) << s.name;
    EXPECT_EQ(punycode_decode(*encoded), decoded) << s.name;
  }
}

TEST(AsciiLabel, DisplayLabels) {
  const struct {
    std::string label;
    std::string shown;
  } cases[] = {
      {"xn--e1afmkfd", "пример"},
      {"xn--p1ai", "рф"},
      {"xn--bcher-kva", "bücher"},
      {"xn--Bcher-kva", "Bücher"},  // basic letters keep their case
      {"xn--e1afmKFD", "пример"},   // digits read in either case
      {"XN--p1ai", "XN--p1ai"},     // only the lower-case prefix counts
      {"example", "example"},
      {"xn--abc-", "abc"},  // an empty encoded part: the basic part alone
      {"xn--", ""},
      {"xn--p1a", "\u0440"},
      {"xn--dn32g", utf8(U"\U0010FFFF")},
      {"xn--ü-kva", "xn--ü-kva"},              // a basic part beyond ASCII
      {"xn--p1", "xn--p1"},                    // ends inside a number
      {"xn--p1a!", "xn--p1a!"},                // not a digit
      {"xn--99999999999", "xn--99999999999"},  // overflow
      {"xn--ib9b", "xn--ib9b"},                // U+D800, a surrogate
      {"xn--en32g", "xn--en32g"},              // U+110000
  };
  for (const auto& c : cases) EXPECT_EQ(decode_display_label(c.label), c.shown) << c.label;
}

}  // namespace
}  // namespace kuvo_catalogue
