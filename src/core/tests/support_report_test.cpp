/*
 * Checks the support report from its smallest parts up: masking of single lines, section and time
 * forms, the routing, log and server bodies, command output, link parsing and the network probes.
 * Files live in a temporary folder and the open and closed ports are on loopback. The Russian
 * phrases are compared literally, so a change of wording in the report has to be made here too.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/core/locations/ping_targets.h"
#include "src/core/support/report_command.h"
#include "src/core/support/report_masking.h"
#include "src/core/support/report_probes.h"
#include "src/core/support/support_report.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using testing::TempFolder;

// A key word is rewritten in lower case with "=***" and the rest of the line is dropped, while
// text before it stays. Without a key, 20 digits shrink to the first and last four around one
// ellipsis character, and 11 digits stay whole. MAC addresses may mix colons and hyphens, but dots
// do not count. The duid row shows six hex pairs after dots becoming xx with a trailing blank;
// seven pairs or a non-hex digit leave the line alone.
TEST(ReportMaskingTest, LineTable) {
  const struct {
    std::string_view line;
    std::string_view masked;
  } cases[] = {
      {"Password: x", "password=***"},
      {"api_token=abc", "api_token=***"},
      {"token=a password=b", "token=a password=***"},  // cut at password, whatever comes first
      {"PASSWORD then Token", "password=***"},
      {"Пароль: 1", "пароль=***"},
      {"id 12345678901234567890 end", "id 1234\u20267890 end"},
      {"n 12345678901", "n 12345678901"},
      {"mac AA:bb:CC:dd:EE:ff up", "mac xx-xx-xx-xx-xx-xx up"},
      {"mac aa-bb:cc-dd:ee-ff", "mac xx-xx-xx-xx-xx-xx"},
      {"mac aa.bb.cc.dd.ee.ff", "mac aa.bb.cc.dd.ee.ff"},
      {"mac 11.22.33.44.55.66", "mac 11.22.33.44.55.66"},
      {"uuid 123456789012345", "uuid=***"},  // rule 2 keeps digits before the key as they are
      {"12345678901234 secret", "12345678901234 secret=***"},
      {"duid....0a 1b 2c 3d 4e 5f", "duid....xx xx xx xx xx xx "},  // before the key rule
      {"addr... 0a 1b 2c 3d 4e 5f", "addr... 0a 1b 2c 3d 4e 5f"},   // a blank after the dots
      {"x...0a 1b 2c 3d 4e 5f 6a", "x...0a 1b 2c 3d 4e 5f 6a"},
      {"x ... 0a 1b 2c 3d 4e 5g", "x ... 0a 1b 2c 3d 4e 5g"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_report_line(c.line), c.masked) << c.line;
}

// The last line gains a newline if it lacks one, but a final newline does not produce an extra
// empty line.
TEST(ReportMaskingTest, LinesEndInNewlineWithoutCarriageReturn) {
  EXPECT_EQ(mask_report("a\r\nb\nc"), "a\nb\nc\n");
  EXPECT_EQ(mask_report("a\n\n"), "a\n\n");
}

TEST(SupportReportTest, SectionAndTimestampForms) {
  std::string report;
  add_report_section(report, "DNS", "nameserver 1\n \n");
  // Blank space at the end of the body is trimmed first, so each section closes with exactly one
  // empty line however the body ended.
  EXPECT_EQ(report, "──── DNS ────\nnameserver 1\n\n");
  EXPECT_EQ(report_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1741341600))),
            "2025-03-07 10:00:00");
  // Times before 1970 are clamped to the epoch.
  EXPECT_EQ(report_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "1970-01-01 00:00:00");
  for (const char* state : {"connected", "switching", "disconnecting"})
    EXPECT_TRUE(tunnel_counts_as_up(state));
  EXPECT_FALSE(tunnel_counts_as_up("connecting"));
}

TEST(SupportReportTest, RoutingAndLogBodies) {
  TempFolder folder;
  const auto routing = folder.path() / "routing.json";
  EXPECT_EQ(routing_body(routing), "нет routing.json");
  testing::write_file(routing, "{");
  EXPECT_EQ(routing_body(routing), "routing.json не читается");
  // Valid JSON with wrong types must still give a body: mode 5 is shown as "?", apps counts its
  // two elements although they are numbers, a string for sites counts as 0, and the absent second
  // flag is "?".
  testing::write_file(routing, R"({"mode":5,"apps":[1,2],"sites":"x","all_ru_everywhere":true})");
  EXPECT_EQ(routing_body(routing),
            "режим: ?\nприложений в правилах: 2\nсайтов в правилах: 0\nроссийское напрямую "
            "(везде/выбранное): true/?");

  const auto previous = folder.path() / "kuvo.log.1";
  const auto current = folder.path() / "kuvo.log";
  EXPECT_EQ(log_tail_body(previous, current), "журнал пуст");
  testing::write_file(previous, "old\n");
  testing::write_file(current, "new\xff\n");
  EXPECT_EQ(log_tail_body(previous, current), "old\nnew\uFFFD\n");
  // The limit of 6 MiB applies to the raw bytes of both files together and drops the oldest. The
  // current log's 5 bytes push out 5 of the a's, and only then does the invalid byte grow from one
  // to three, hence the 2 on top.
  testing::write_file(previous, std::string(6 * 1024 * 1024, 'a'));
  const auto tail = log_tail_body(previous, current);
  EXPECT_TRUE(tail.starts_with("aaa"));
  EXPECT_TRUE(tail.ends_with("new\uFFFD\n"));
  EXPECT_EQ(tail.size(), 6u * 1024 * 1024 + 2);  // the invalid byte became three
}

// Standard error follows standard output, and is left out when it is only blanks. The fallback has
// to sit inside the braces: a pipeline's status is that of its last command, so head would hide
// the failure from an "||" placed after it.
TEST(SupportReportTest, CommandsReportTheirOutputAndFailures) {
  EXPECT_EQ(run_report_command({"sh", "-c", "echo out; echo err >&2"}), "out\nerr\n");
  EXPECT_EQ(run_report_command({"sh", "-c", "echo out; echo '  ' >&2"}), "out\n");
  EXPECT_TRUE(run_report_command({"kuvo-no-such-command"}).starts_with("не запустилось: "));
  // The DNS command's fallback lives even where resolvectl is missing.
  EXPECT_NE(
      run_report_command({"sh", "-c", "{ no-such-resolvectl 2>/dev/null || echo fallback; } | head -40"}),
      "");
}

// The last @ ends the user part, brackets around an IPv6 address are removed, and a port above
// 65535 such as 99999 falls back to 443. Parameter names match whole and by case, so cdnup is not
// taken for cdn, values are trimmed, and the query ends at the #.
TEST(SupportReportTest, LinkParts) {
  EXPECT_EQ(link_host_port("vless://u@[::1]:8443?x#a"), (HostPort{"::1", 8443}));
  EXPECT_EQ(link_host_port("host:99999"), (HostPort{"host", 443}));
  EXPECT_EQ(link_host_port("a@b@host/p"), (HostPort{"host", 443}));
  EXPECT_EQ(link_query_param("x://h?cdn= c.example &cdnup=h#cdn=z", "cdn"), "c.example");
  EXPECT_EQ(link_query_param("x://h?CDN=a", "cdn"), "");
}

TEST(SupportReportTest, ServerProbesOfAnOpenAndAClosedPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog, so the probe succeeds although nothing here
  // calls accept.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  // Binding to port 0 let the system pick a free port, which getsockname has just written back
  // into address.
  const int open_port = ntohs(address.sin_port);
  // A port that refuses connections is found by binding a second socket, noting its number and
  // closing it. The listener is still open meanwhile, so the two numbers differ.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sin_port = 0;
  ::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size);
  const int closed_port = ntohs(address.sin_port);
  ::close(closed);

  const auto up =
      probe_server("A (id 1)", "vless://u@127.0.0.1:" + std::to_string(open_port) + "?security=tls");
  EXPECT_TRUE(up.starts_with("A (id 1): vless 127.0.0.1:" + std::to_string(open_port) + " — 127.0.0.1:"))
      << up;
  EXPECT_NE(up.find("), TCP за "), std::string::npos) << up;
  // Without a scheme the protocol is shown as "?". Only the fixed pieces of the text are compared,
  // since the timings, and whether anything answers on port 443, depend on the machine.
  const auto down = probe_server("B", "h:" + std::to_string(closed_port) + "?cdn=127.0.0.1&cdnup=h");
  EXPECT_TRUE(down.starts_with("B: ? h:")) << down;
  EXPECT_TRUE(down.ends_with(" (вверх заголовками)")) << down;
  EXPECT_NE(down.find("\n    через CDN 127.0.0.1:443 — "), std::string::npos) << down;
  const auto refused = resolve_host_timed("127.0.0.1", closed_port);
  EXPECT_NE(refused.find("TCP НЕТ за"), std::string::npos) << refused;
  EXPECT_EQ(probe_server("C", "  "), "C: ключа нет");
  EXPECT_EQ(probe_server("D", "kv1.broken"), "D: ключа нет");
  ::close(listener);
}

TEST(SupportReportTest, ServerListBody) {
  TempFolder folder;
  // With APPDATA pointing at the empty temporary folder the body finds no keys, hence "никогда"
  // and "ключа нет" below.
  testing::ScopedEnvironment environment({{"APPDATA", folder.path().string()}});
  SupportSnapshot snapshot{.state = "disconnecting", .servers = {}, .subscription = "нет", .selected = {}};
  EXPECT_EQ(servers_body(snapshot, 100), "список серверов пуст");
  // The third value adds the "белые списки" mark. The tunnel note appears because "disconnecting"
  // counts as up, yet an empty list, as above, gives only its own message.
  snapshot.servers = {{"Рига", 3, true}};
  EXPECT_EQ(
      servers_body(snapshot, 100),
      "туннель поднят: мимо него идёт только нода, к которой он поднят; TCP до остальных принимает наш стек\n"
      "ключи получены: никогда\nРига (id 3, белые списки): ключа нет");
  snapshot.selected = std::pair<std::int64_t, std::string>{3, "Рига"};
  EXPECT_NE(application_body(snapshot).find("выбран: Рига (id 3)\nподписка: нет\nсерверов в списке: 1"),
            std::string::npos);
}

}  // namespace
}  // namespace kuvo_client
