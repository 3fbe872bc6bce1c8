/*
 * Compares parse_url and the decoders with tables of inputs and expected outcomes. The url and err
 * helpers build the wanted values, and describe flattens a result or an error into one string, so
 * a failed comparison prints readable text for both sides. The tables cover the address part, the
 * query, which error wins when a link has several faults, and the masking of credentials.
 */
#include "core/src/links/url_parse.h"

#include <gtest/gtest.h>

namespace kuvocore {
namespace {

using Query = std::map<std::string, std::string>;

// A password left out here is nullopt, which is not the same as the empty password that "user:@h"
// yields.
ParsedUrl url(std::string host, std::string port, std::string username = "",
              std::optional<std::string> password = std::nullopt, Query query = {}) {
  return ParsedUrl{std::move(host), std::move(port), std::move(username), std::move(password),
                   std::move(query)};
}

// Adds the prefix shared by the expected messages. Full texts are compared, so rewording a parser
// message means changing the tables too.
LinkError err(std::string text) { return LinkError{"некорректная ссылка: " + std::move(text)}; }

// A readable form for the failure messages.
std::string describe(const std::expected<ParsedUrl, LinkError>& r) {
  if (!r) return "error: " + r.error().text;
  // An absent password prints as none and an empty one as «», so comparing the strings still tells
  // the two apart.
  std::string s = "host «" + r->host + "» port «" + r->port + "» user «" + r->username + "» password " +
                  (r->password ? "«" + *r->password + "»" : "none") + " query {";
  // The map iterates in key order, so equal queries give equal strings whatever order the link had
  // them in.
  for (const auto& [k, v] : r->query) s += " «" + k + "»=«" + v + "»";
  return s + " }";
}

struct UrlCase {
  std::string_view text;
  std::expected<ParsedUrl, LinkError> want;
};

TEST(ParseUrl, AddressPart) {
  // The last '@' ends the user part and the first ':' inside it ends the name: a:b:c@h:1 gives the
  // name a and the password b:c. Outside brackets the last ':' starts the port, so a bare ::1
  // reads as host ":" and port 1. A '+' stays as it is here, since only query components turn it
  // into a blank.
  const UrlCase cases[] = {
      {"https://host.example", url("host.example", "")},
      {"https://h:443", url("h", "443")},
      {"https://a:b:c@h:1", url("h", "1", "a", "b:c")},
      {"https://u@ser@h", url("h", "", "u@ser")},
      {"https://user:@h", url("h", "", "user", "")},
      {"https://user@h", url("h", "", "user")},
      {"https://[::1]:443", url("::1", "443")},
      {"https://[::1]", url("::1", "")},
      {"https://[::1]:", url("::1", "")},
      {"https://::1", url(":", "1")},
      {"https://h:", url("h", "")},
      {"https://", url("", "")},
      {"https://@:", url("", "", "", std::nullopt)},
      {"https://%41%2B+b:p+w@h%41+", url("hA+", "", "A++b", "p+w")},
      {"https://h b", url("h b", "")},
      {"https://h/p/a?x=1", url("h", "", "", std::nullopt, {{"x", "1"}})},
      {"https://h/only/path", url("h", "")},
      {"junk before://h", url("h", "")},
      {"\x01\t://h", url("h", "")},  // the text before "://" is not examined
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_url(c.text)), describe(c.want)) << c.text;
}

TEST(ParseUrl, Query) {
  // Pieces are cut at '&' and then at their first '=', so a==b gives a the value "=b". In the row
  // with %zz, %4 and %C3, the broken value, the truncated key and the value that is not UTF-8 each
  // drop only their own piece, and ok=1 remains.
  const UrlCase cases[] = {
      {"https://h?a=1/2?3&b", url("h", "", "", std::nullopt, {{"a", "1/2?3"}, {"b", ""}})},
      {"https://h?k=first&k=second", url("h", "", "", std::nullopt, {{"k", "first"}})},
      {"https://h?bad=%zz&ok=1&%4=x&k=%C3", url("h", "", "", std::nullopt, {{"ok", "1"}})},
      // A dropped piece does not reserve its key for a later one.
      {"https://h?k=%zz&k=2", url("h", "", "", std::nullopt, {{"k", "2"}})},
      {"https://h?a+b=c+d&p=%2B", url("h", "", "", std::nullopt, {{"a b", "c d"}, {"p", "+"}})},
      {"https://h?&&a=1&&", url("h", "", "", std::nullopt, {{"a", "1"}})},
      {"https://h?a==b", url("h", "", "", std::nullopt, {{"a", "=b"}})},
      {"https://h?=v", url("h", "", "", std::nullopt, {{"", "v"}})},
      {"https://h?a=1#frag&b=2", url("h", "", "", std::nullopt, {{"a", "1#frag"}, {"b", "2"}})},
      {"https://h?%41=%41", url("h", "", "", std::nullopt, {{"A", "A"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_url(c.text)), describe(c.want)) << c.text;
  // Keys are case-sensitive, and a missing key gives the same empty text as the present but empty
  // e below.
  EXPECT_EQ(query_param(*parse_url("https://h?Key=1&e="), "key"), "");
  EXPECT_EQ(query_param(*parse_url("https://h?Key=1&e="), "Key"), "1");
  EXPECT_EQ(query_param(*parse_url("https://h?Key=1&e="), "e"), "");
}

TEST(ParseUrl, ErrorsInTheOrderOfTheSteps) {
  // Rows with two faults show which check runs first: in u@h%zz:x the port is tested before the
  // host is decoded, so only the port is reported. A raw \xC3 fails the character check, while %C3
  // is plain ASCII at that point and fails only after decoding.
  const UrlCase cases[] = {
      {"no scheme here", std::unexpected(err("нет схемы"))},
      {"https:/h", std::unexpected(err("нет схемы"))},
      {"https://h\t", std::unexpected(err("управляющий символ"))},
      {"https://h?x=\xC2\x85", std::unexpected(err("управляющий символ"))},  // U+0085 by code point
      {"https://h\x7f", std::unexpected(err("управляющий символ"))},
      {"https://h\xC2\xA0", url("h\xC2\xA0", "")},  // U+00A0 is not a control character
      {"https://h\xC4\x80", url("h\xC4\x80", "")},  // nor U+0100, whose second byte is 0x80
      {"https://h\xC3", std::unexpected(err("строка не в UTF-8"))},
      {"https://[::1]x", std::unexpected(err("мусор после адреса IPv6"))},
      {"https://[::1", std::unexpected(err("незакрытая скобка в адресе IPv6"))},
      {"https://h:8a", std::unexpected(err("неверный порт «8a»"))},
      {"https://h:-1", std::unexpected(err("неверный порт «-1»"))},
      {"https://h:\xD9\xA3", std::unexpected(err("неверный порт «\xD9\xA3»"))},  // Arabic-Indic digit
      {"https://h%4", std::unexpected(err("обрезанная escape-последовательность в «h%4»"))},
      {"https://h%zz", std::unexpected(err("неверная escape-последовательность в «h%zz»"))},
      {"https://ab%4@h", std::unexpected(err("обрезанная escape-последовательность в «***»"))},
      {"https://%C3@h", std::unexpected(err("строка не в UTF-8"))},
      {"https://h%C3", std::unexpected(err("строка не в UTF-8"))},
      // Control characters come first, then the user part, then bracket and port, then the host.
      {"https://u%zz@[::1\t", std::unexpected(err("управляющий символ"))},
      {"https://u%zz@[::1", std::unexpected(err("неверная escape-последовательность в «***»"))},
      {"https://u:p%4@h:x", std::unexpected(err("обрезанная escape-последовательность в «***»"))},
      {"https://u@h%zz:x", std::unexpected(err("неверный порт «x»"))},
      {"https://u@[h%zz", std::unexpected(err("незакрытая скобка в адресе IPv6"))},
      {"https://%C3:%zz@h", std::unexpected(err("строка не в UTF-8"))},  // user name before password
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_url(c.text)), describe(c.want)) << c.text;
}

TEST(ParseUrl, CredentialsNeverReachTheErrorText) {
  // The broken escape sits in the user name or in the password, since each is decoded by a call of
  // its own that has to ask for masking.
  const std::string_view links[] = {
      "https://s3cr%zzet@h",
      "https://user:s3cr%zzet@h",
      "https://user:s3cret%4@h",
      "https://s3cret%4@h",
  };
  for (const auto link : links) {
    const auto parsed = parse_url(link);
    // This has to stop the test: the lines below read error(), which is valid only when parsing
    // failed.
    ASSERT_FALSE(parsed) << link;
    // The shorter s3cr is searched because the escape splits s3cr%zzet; it also begins s3cret, so
    // one check serves all the links.
    EXPECT_EQ(parsed.error().text.find("s3cr"), std::string::npos) << parsed.error().text;
    EXPECT_NE(parsed.error().text.find("«***»"), std::string::npos) << parsed.error().text;
  }
}

TEST(PercentDecode, Escapes) {
  struct DecodeCase {
    std::string_view in;
    std::expected<std::string, LinkError> want;
  };
  // In %+1 the sign must not pass as part of a hex number. The %00 row needs the counted
  // constructor, because a "\0" literal would convert to an empty string.
  const DecodeCase cases[] = {
      {"plain+text", "plain+text"},
      {"%41", "A"},
      {"%d0%BA", "к"},
      {"%4", std::unexpected(err("обрезанная escape-последовательность в «%4»"))},
      {"ab%", std::unexpected(err("обрезанная escape-последовательность в «ab%»"))},
      {"%g1", std::unexpected(err("неверная escape-последовательность в «%g1»"))},
      {"%+1", std::unexpected(err("неверная escape-последовательность в «%+1»"))},
      {"%C3", std::unexpected(err("строка не в UTF-8"))},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.want) << c.in;
  EXPECT_EQ(decode_query_component("a+b%2B"), "a b+");
  // The message names the component after the '+' replacement.
  EXPECT_EQ(decode_query_component("a+%4"),
            std::unexpected(err("обрезанная escape-последовательность в «a %4»")));
}

}  // namespace
}  // namespace kuvocore
