/*
 * Runs whole links through parse_share_link and compares the result, as one string, with the
 * expected outbound JSON or error text. Most tests are tables of link and result, one table for
 * each scheme and further ones for unknown schemes, blanks and address pinning. The UDP-over-TCP
 * setting also depends on an environment variable, so the tests that touch it set or clear that
 * variable through a guard which puts the old value back. The last test calls param_flag directly.
 */
#include "core/src/links/share_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace kuvocore {
namespace {

// The outbound as the service writes it (compact, keys sorted), or the error text.
std::string outcome(std::string_view link) {
  const auto parsed = parse_share_link(link);
  // Sorted keys make the text independent of the order in which a builder sets its fields. The
  // "error: " prefix cannot be mistaken for an outbound, whose text starts with a brace.
  return parsed ? parsed->dump() : "error: " + parsed.error().text;
}

// Both views point at string literals, which outlive any table, so nothing is copied.
struct Case {
  std::string_view link;
  std::string_view want;
};

void expect_all(std::span<const Case> cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the link is
  // printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.link), c.want) << c.link;
}

TEST(ShareLink, Vless) {
  // The rows fix these rules: the scheme matches in any letter case; a missing port and one beyond
  // 64 bits both give 0, while 99999 is kept; the security value must be lower case, so "TLS"
  // yields no tls object. With reality, missing pbk and sid become empty strings instead of an
  // error. In the last row '#' ends the link, so the "type=ws" behind it is part of the name and
  // is not refused.
  const Case cases[] = {
      {"VLESS://id@h:443?security=tls",
       R"({"packet_encoding":"xudp","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false},"type":"vless","uuid":"id"})"},
      {"vless://id@h",
       R"({"packet_encoding":"xudp","server":"h","server_port":0,"tag":"proxy","type":"vless","uuid":"id"})"},
      {"vless://@h:1?security=none&flow=xtls-rprx-vision&type=TCP",
       R"({"flow":"xtls-rprx-vision","packet_encoding":"xudp","server":"h","server_port":1,"tag":"proxy","type":"vless","uuid":""})"},
      {"vless://id@h:1?security=TLS&type=raw",
       R"({"packet_encoding":"xudp","server":"h","server_port":1,"tag":"proxy","type":"vless","uuid":"id"})"},
      {"vless://id@h:99999?security=reality&sni=s.example&fp=chrome&pbk=K+ey&sid=ab",
       R"({"packet_encoding":"xudp","server":"h","server_port":99999,"tag":"proxy","tls":{"browser_hello":{"enabled":true,"fingerprint":"chrome"},"enabled":true,"insecure":false,"reality":{"enabled":true,"public_key":"K ey","short_id":"ab"},"server_name":"s.example"},"type":"vless","uuid":"id"})"},
      {"vless://id@h:1?security=reality",
       R"({"packet_encoding":"xudp","server":"h","server_port":1,"tag":"proxy","tls":{"enabled":true,"insecure":false,"reality":{"enabled":true,"public_key":"","short_id":""}},"type":"vless","uuid":"id"})"},
      {"vless://id@h:1?type=ws", "error: транспорт «ws» не поддерживается — нужен tcp (tls/reality)"},
      {"vless://id@h:1?type=GRPC", "error: транспорт «grpc» не поддерживается — нужен tcp (tls/reality)"},
      {"vless://id@h:99999999999999999999",
       R"({"packet_encoding":"xudp","server":"h","server_port":0,"tag":"proxy","type":"vless","uuid":"id"})"},
      {"vless://id@h:1#name?type=ws",
       R"({"packet_encoding":"xudp","server":"h","server_port":1,"tag":"proxy","type":"vless","uuid":"id"})"},
  };
  expect_all(cases);
}

TEST(ShareLink, Hysteria2) {
  // The password is the part after the colon, or the user name when that part is missing or empty:
  // "user:pw" gives "pw", "user:" gives "user". Without sni the host serves as TLS name.
  // "insecure" takes "TRUE" but not "yes", and an unknown obfs value leaves the obfs object out.
  // An overlong port falls back to 443 here, where vless gives 0.
  const Case cases[] = {
      {"hysteria2://pass@h",
       R"({"password":"pass","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria2"})"},
      {"hy2://user:pw@h:8443?sni=s&insecure=TRUE",
       R"({"password":"pw","server":"h","server_port":8443,"tag":"proxy","tls":{"enabled":true,"insecure":true,"server_name":"s"},"type":"hysteria2"})"},
      {"HY2://user:@h?insecure=yes",
       R"({"password":"user","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria2"})"},
      {"hysteria2://p@h?obfs=Salamander&obfs-password=o",
       R"({"obfs":{"password":"o","type":"salamander"},"password":"p","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria2"})"},
      {"hysteria2://p@h?obfs=salamander2",
       R"({"password":"p","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria2"})"},
      {"hysteria2://p@h:99999999999999999999?insecure=1",
       R"({"password":"p","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":true,"server_name":"h"},"type":"hysteria2"})"},
      // The password reaches the node decoded: "@", ":", "%" and non-ASCII, escaped or not.
      {"hy2://user:p%40%3A%25%D1%91ж@h",
       R"({"password":"p@:%ёж","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria2"})"},
  };
  expect_all(cases);
}

TEST(ShareLink, Hysteria) {
  // Rates are the delicate part. 0, "x" and 9223372036854775808, one past the signed 64-bit
  // maximum, all give the default of 20 up or 100 down, while the maximum itself and -5 are kept.
  // "%2B30" decodes to "+30" and reads as 30. Empty alpn entries survive the split.
  const Case cases[] = {
      {"hysteria://h:1",
       R"({"down_mbps":100,"server":"h","server_port":1,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria","up_mbps":20})"},
      {"hysteria://h?upmbps=0&downmbps=x&auth=a&obfsParam=o&peer=p&alpn=h3,,x&insecure=1",
       R"({"auth_str":"a","down_mbps":100,"obfs":"o","server":"h","server_port":443,"tag":"proxy","tls":{"alpn":["h3","","x"],"enabled":true,"insecure":true,"server_name":"p"},"type":"hysteria","up_mbps":20})"},
      {"hysteria://h?upmbps=-5&downmbps=%2B30",
       R"({"down_mbps":30,"server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria","up_mbps":-5})"},
      {"hysteria://h?upmbps=9223372036854775807&downmbps=9223372036854775808",
       R"({"down_mbps":100,"server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria","up_mbps":9223372036854775807})"},
      // A literal '+' is a blank after query decoding, and " 30" is not a number.
      {"hysteria://h?upmbps=+30",
       R"({"down_mbps":100,"server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria","up_mbps":20})"},
      {"hysteria://h?alpn=,",
       R"({"down_mbps":100,"server":"h","server_port":443,"tag":"proxy","tls":{"alpn":["",""],"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria","up_mbps":20})"},
  };
  expect_all(cases);
}

// Sets or clears one environment variable for the life of the guard.
class EnvGuard {
 public:
  // Without a value the variable is removed; an empty string sets it to empty, which is a
  // different state.
  EnvGuard(const char* name, std::optional<const char*> value) : name_(name) {
    // Copied before the change below, since setenv and unsetenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, *value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the state found at construction, also when a failed ASSERT leaves the test early.
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass literals.
  const char* name_;
  // Empty when the variable was not set, so the destructor removes it again instead of leaving it
  // set to nothing.
  std::optional<std::string> old_;
};

TEST(ShareLink, Naive) {
  // Cleared for the whole table, or a KUVO_NO_UOT=1 in the caller's shell would remove
  // udp_over_tcp from the "uot=1" row.
  EnvGuard no_uot("KUVO_NO_UOT", std::nullopt);
  // Without QUIC each outbound carries insecure_concurrency 2; with it, "quic" takes that place.
  // The sni is trimmed, so "+s+" gives "s". In Base64 values the blanks become '+' again:
  // "ab+c/d=" comes out as written, and so does the escaped "p%2Bq" as "p+q". A lone rk is
  // dropped, but a cdn without cdnp or cdnk is an error, also when cdnk is only a blank. User name
  // and password are decoded after the split, so "%3A" and "%40" in them do not move the borders.
  const Case cases[] = {
      {"naive+https://u:p@h",
       R"({"insecure_concurrency":2,"password":"p","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"h"},"type":"naive","username":"u"})"},
      {"NAIVE://u@h:8443?sni=+s+&quic=TRUE&quic_congestion_control=bbr",
       R"({"password":"","quic":true,"quic_congestion_control":"bbr","server":"h","server_port":8443,"tag":"proxy","tls":{"enabled":true,"server_name":"s"},"type":"naive","username":"u"})"},
      {"naive+https://h?quic=1&uot=1",
       R"({"password":"","quic":true,"server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"h"},"type":"naive","udp_over_tcp":{"enabled":true,"version":2},"username":""})"},
      {"naive+https://h?quic=yes&rk=ab+c/d=&rp=p%2Bq",
       R"({"insecure_concurrency":2,"password":"","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"reality":{"key":"ab+c/d=","pin":"p+q"},"server_name":"h"},"type":"naive","username":""})"},
      {"naive+https://h?rk=only",
       R"({"insecure_concurrency":2,"password":"","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"h"},"type":"naive","username":""})"},
      {"naive+https://h?cdn=+c.example+&cdnp=%20/p&cdnk=k+k&cdnup=u",
       R"({"cdn":{"address":"","host":"c.example","key":"k+k","prefix":"/p","up":"u"},"insecure_concurrency":2,"password":"","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"h"},"type":"naive","username":""})"},
      {"naive+https://h?cdn=c&cdnp=/p", "error: в ссылке есть cdn, но нет cdnp или cdnk"},
      {"naive+https://h?cdn=c&cdnk=k", "error: в ссылке есть cdn, но нет cdnp или cdnk"},
      {"naive+https://h?cdn=c&cdnp=/p&cdnk=+", "error: в ссылке есть cdn, но нет cdnp или cdnk"},
      {"Naive+QUIC://u@h", "error: naive+quic не поддерживается — используйте naive+https"},
      // Anything that only mentions naive is read whole, its own scheme included, so
      // the host is whatever the URL reader finds there.
      {"https://naive.example:1/x",
       R"({"insecure_concurrency":2,"password":"","server":"https","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"https"},"type":"naive","username":""})"},
      {"mynaive",
       R"({"insecure_concurrency":2,"password":"","server":"mynaive","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"mynaive"},"type":"naive","username":""})"},
      {"naive+https://h:8a", "error: некорректная ссылка: неверный порт «8a»"},
      {"naive+https://u%3Ax%40:p%40ss%3Aw%25rd%D0%BF%D1%80ё@h",
       R"({"insecure_concurrency":2,"password":"p@ss:w%rdпрё","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"h"},"type":"naive","username":"u:x@"})"},
  };
  expect_all(cases);
}

TEST(ShareLink, UdpOverTcpFollowsTheEnvironment) {
  constexpr std::string_view kLink = "naive+https://h?uot=true";
  // Only the exact "1" switches the tunnel off. "true", " 1", an empty value and an unset variable
  // all leave the link's uot=true in force.
  const struct {
    std::optional<const char*> env;
    bool kept;
  } cases[] = {{std::nullopt, true}, {"1", false}, {"true", true}, {"", true}, {" 1", true}};
  for (const auto& c : cases) {
    // Must be set before the link is parsed, as the variable is read during parsing. It ends with
    // each pass, so no row sees the value of the one before.
    EnvGuard guard("KUVO_NO_UOT", c.env);
    const auto parsed = parse_share_link(kLink);
    // Stops before the dereference below if the link failed to parse.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->contains("udp_over_tcp"), c.kept) << c.env.value_or("(unset)");
  }
}

TEST(ShareLink, SchemesAndBlanks) {
  // One slash, an empty text and a foreign scheme all end in the same error, because no prefix
  // matches and "naive" does not occur. Blanks around the link are trimmed, the em space included,
  // but a tab inside it is an error. A bad escape in the user part is shown as "***", so that no
  // credential reaches the message; one in the host is shown as written.
  const Case cases[] = {
      {"ss://abc@h:1", "error: данный тип протокола не поддерживается клиентом"},
      {"", "error: данный тип протокола не поддерживается клиентом"},
      {"vless:/id@h", "error: данный тип протокола не поддерживается клиентом"},
      {"\xE2\x80\x83 hy2://p@h \n",
       R"({"password":"p","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"h"},"type":"hysteria2"})"},
      {"hy2://p@h\t?x", "error: некорректная ссылка: управляющий символ"},
      {"hy2://p%zz@h", "error: некорректная ссылка: неверная escape-последовательность в «***»"},
      {"vless://uu%4@h", "error: некорректная ссылка: обрезанная escape-последовательность в «***»"},
      {"hysteria://h%zz", "error: некорректная ссылка: неверная escape-последовательность в «h%zz»"},
  };
  expect_all(cases);
}

TEST(ShareLink, FragmentPinsAnAddress) {
  // A bare address behind '#' becomes the server, and the old host moves into server_name unless
  // sni has set one. The fragment is trimmed but not percent-decoded: " 2001:db8::1" pins the
  // node, "%20 2001:db8::1" does not. The vless row with TLS has no server_name of its own, so
  // pinning adds it; without TLS there is no place for the host name and the server stays. In
  // "[::1]" the URL reader has removed the brackets, so the host already counts as an address.
  const Case cases[] = {
      {"hy2://p@node.example#1.2.3.4",
       R"({"password":"p","server":"1.2.3.4","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"node.example"},"type":"hysteria2"})"},
      {"hy2://p@node.example?sni=s#%20 2001:db8::1 ",
       R"({"password":"p","server":"node.example","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"hysteria2"})"},
      {"hy2://p@node.example?sni=s# 2001:db8::1\t",
       R"({"password":"p","server":"2001:db8::1","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"hysteria2"})"},
      {"vless://id@node.example:1?security=tls#1.2.3.4",
       R"({"packet_encoding":"xudp","server":"1.2.3.4","server_port":1,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"node.example"},"type":"vless","uuid":"id"})"},
      {"naive+https://u:p@node.example#10.0.0.1",
       R"({"insecure_concurrency":2,"password":"p","server":"10.0.0.1","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"node.example"},"type":"naive","username":"u"})"},
      // Only a display name: a city, a bracketed address, a server that is an address
      // or empty, a vless node without TLS, a dotted form the address grammar refuses.
      {"hy2://p@node.example#Amsterdam",
       R"({"password":"p","server":"node.example","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"node.example"},"type":"hysteria2"})"},
      {"hy2://p@node.example#[2001:db8::1]",
       R"({"password":"p","server":"node.example","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"node.example"},"type":"hysteria2"})"},
      {"hy2://p@5.6.7.8#1.2.3.4",
       R"({"password":"p","server":"5.6.7.8","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"5.6.7.8"},"type":"hysteria2"})"},
      {"hy2://p@[::1]#1.2.3.4",
       R"({"password":"p","server":"::1","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"::1"},"type":"hysteria2"})"},
      {"hy2://p@:1#1.2.3.4",
       R"({"password":"p","server":"","server_port":1,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":""},"type":"hysteria2"})"},
      {"vless://id@node.example:1#1.2.3.4",
       R"({"packet_encoding":"xudp","server":"node.example","server_port":1,"tag":"proxy","type":"vless","uuid":"id"})"},
      {"hy2://p@node.example#1.2.3",
       R"({"password":"p","server":"node.example","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"server_name":"node.example"},"type":"hysteria2"})"},
  };
  expect_all(cases);
}

TEST(ParamFlag, OneOrTrue) {
  for (const auto* yes : {"1", "true", "TRUE", "tRuE"}) EXPECT_TRUE(param_flag(yes)) << yes;
  // The value is compared as text, not as a number, and is not trimmed here: "01" and "true " are
  // both off.
  for (const auto* no : {"", "0", "yes", "true ", "01", "on"}) EXPECT_FALSE(param_flag(no)) << no;
}

}  // namespace
}  // namespace kuvocore
