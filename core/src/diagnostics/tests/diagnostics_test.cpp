/*
 * Tests the path from a proxy outbound to the warning the client shows: the choice of target, the
 * report and finding of an outcome, and whole diagnostics runs with a fake probe in place of the
 * network. The runs use a fixture whose service is at attempt 3. They look at what a run leaves
 * behind: its log lines, the events sent, the stored finding and the flag that a problem was
 * shown.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "core/src/diagnostics/node_diagnostics.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore::diagnostics {
namespace {

using kuvo_common::IpAddr;
using kuvocore::testing::CapturedStderr;
using kuvocore::testing::eventually;
using kuvocore::testing::make_vpn;
using kuvocore::testing::RecordedEvents;
using Json = nlohmann::json;

// The complete list of events expected after one warning. It is compared with everything the
// recorder took, so a repeated event fails the test as well.
std::vector<Json> one_problem(std::string key, std::string who) {
  return {Json{{"event", "problem"}, {"key", key}, {"who", who}}};
}

// The ip has to be a valid literal, because the parse result is dereferenced without a check.
ProbeTarget address(std::string_view ip, std::uint16_t port, std::string name) {
  return ProbeAddress{.address = {*IpAddr::parse(ip), port}, .server_name = std::move(name)};
}

// Each row pairs an outbound with the exact target expected. The first has "server_port" 8443 yet
// expects 443, the port used for a CDN front. The row above 65535 uses 65536 + 8443 because
// wrapping to 16 bits would give the plausible 8443, while the expected result is the default 443.
// With no type the reason text starts with a space, the empty type having been put in front of it.
TEST(ProbeTarget, ComesFromTheOutboundAfterItsNamesWereResolved) {
  const std::vector<std::tuple<std::string, Json, ProbeTarget>> cases = {
      {"cdn literal",
       {{"type", "vless"},
        {"server", "203.0.113.7"},
        {"server_port", 8443},
        {"cdn", {{"address", "198.51.100.9"}, {"host", "front.example"}}}},
       address("198.51.100.9", 443, "front.example")},
      {"cdn without host",
       {{"type", "vless"}, {"cdn", {{"address", "2001:db8::9"}}}},
       address("2001:db8::9", 443, "")},
      {"cdn name left",
       {{"type", "vless"}, {"server", "203.0.113.7"}, {"cdn", {{"address", "front.example"}}}},
       std::string("адрес CDN не разрешён")},
      {"cdn not an object",
       {{"type", "trojan"}, {"server", "203.0.113.7"}, {"cdn", "x"}},
       address("203.0.113.7", 443, "203.0.113.7")},
      {"own port",
       {{"type", "trojan"}, {"server", "203.0.113.7"}, {"server_port", 8443}},
       address("203.0.113.7", 8443, "203.0.113.7")},
      {"highest port",
       {{"type", "trojan"}, {"server", "203.0.113.7"}, {"server_port", 65535}},
       address("203.0.113.7", 65535, "203.0.113.7")},
      {"negative port",
       {{"type", "trojan"}, {"server", "203.0.113.7"}, {"server_port", -1}},
       address("203.0.113.7", 443, "203.0.113.7")},
      {"port as text",
       {{"type", "trojan"}, {"server", "203.0.113.7"}, {"server_port", "8443"}},
       address("203.0.113.7", 443, "203.0.113.7")},
      {"port above 65535",
       {{"type", "trojan"}, {"server", "203.0.113.7"}, {"server_port", 65536 + 8443}},
       address("203.0.113.7", 443, "203.0.113.7")},
      {"tls name",
       {{"type", "naive"}, {"server", "2001:db8::7"}, {"tls", {{"server_name", "node.example"}}}},
       address("2001:db8::7", 443, "node.example")},
      {"tls without name",
       {{"type", "naive"}, {"server", "203.0.113.7"}, {"tls", {{"enabled", true}}}},
       address("203.0.113.7", 443, "203.0.113.7")},
      {"node name left",
       {{"type", "vless"}, {"server", "node.example"}},
       std::string("адрес ноды не разрешён")},
      {"hysteria2",
       {{"type", "hysteria2"}, {"server", "203.0.113.7"}},
       std::string("hysteria2 ходит по UDP")},
      {"no type", {{"server", "203.0.113.7"}}, std::string(" ходит по UDP")},
  };
  for (const auto& [name, outbound, expected] : cases) {
    // The row's name is attached to its failures, since the loop goes on after a failed check.
    SCOPED_TRACE(name);
    EXPECT_EQ(choose_probe_target(outbound), expected);
  }
}

// Checks the two views of one outcome together, as both depend on its class and text. The rows for
// a failed TLS handshake carry 12 ms for TCP, which the report still prints. The error text is
// quoted for a reset or failed handshake but left out for a TLS timeout, although that row has
// one.
TEST(ProbeOutcome, EachClassHasItsReportAndItsWarning) {
  struct Case {
    ProbeOutcome outcome;
    std::string report;
    std::optional<Finding> finding;
  };
  // Shared by the rows where the node could not be reached; its culprit is empty, unlike that of
  // the refusal by the local system.
  const Finding unreachable{"warn_node_unreachable", ""};
  const std::string label = "203.0.113.7:443";
  const std::vector<Case> cases = {
      {{ProbeClass::Ok, label, 12, 34, ""}, "203.0.113.7:443: TCP за 12 мс, TLS за 34 мс", std::nullopt},
      {{ProbeClass::TcpTimeout, label, 0, 0, ""},
       "203.0.113.7:443: TCP — нет ответа на SYN (пакеты гасят по дороге)",
       unreachable},
      {{ProbeClass::TcpForbidden, label, 0, 0, "Permission denied"},
       "203.0.113.7:443: TCP запрещён системой (Permission denied)",
       Finding{"warn_firewall", "брандмауэр Windows"}},
      {{ProbeClass::TcpRefused, label, 0, 0, "Connection refused"},
       "203.0.113.7:443: TCP — отказ (Connection refused)",
       unreachable},
      {{ProbeClass::TcpError, label, 0, 0, "No route to host"},
       "203.0.113.7:443: TCP — ошибка (No route to host)",
       unreachable},
      // The network itself is down: matched as written, letter case too.
      {{ProbeClass::TcpError, label, 0, 0, "Network is unreachable"},
       "203.0.113.7:443: TCP — ошибка (Network is unreachable)",
       std::nullopt},
      {{ProbeClass::TcpError, label, 0, 0, "сеть недостижима"},
       "203.0.113.7:443: TCP — ошибка (сеть недостижима)",
       std::nullopt},
      {{ProbeClass::TcpError, label, 0, 0, "os error 10051"},
       "203.0.113.7:443: TCP — ошибка (os error 10051)",
       std::nullopt},
      {{ProbeClass::TcpError, label, 0, 0, "Host Unreachable"},
       "203.0.113.7:443: TCP — ошибка (Host Unreachable)",
       unreachable},
      {{ProbeClass::TlsTimeout, label, 12, 0, "Resource temporarily unavailable"},
       "203.0.113.7:443: TCP за 12 мс, TLS замолчал посреди рукопожатия",
       unreachable},
      {{ProbeClass::TlsReset, label, 12, 0, "Connection reset by peer"},
       "203.0.113.7:443: TCP за 12 мс, TLS оборван (Connection reset by peer)",
       unreachable},
      {{ProbeClass::TlsFailed, label, 12, 0, "wrong version number"},
       "203.0.113.7:443: TCP за 12 мс, TLS не прошёл (wrong version number)",
       unreachable},
      {{ProbeClass::NotProbed, "нода", 0, 0, "hysteria2 ходит по UDP"},
       "нода: не проверяли (hysteria2 ходит по UDP)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(report_text(c.outcome), c.report);
    EXPECT_EQ(finding_for(c.outcome), c.finding);
  }
  // An absent outcome is accepted too and calls for no warning, just like a passed probe.
  EXPECT_EQ(finding_for(std::nullopt), std::nullopt);
}

// A service at its third connection attempt and a probe that gives `outcome`.
struct DiagnosticsFixture {
  // Declared before the service because the service's initialiser uses it, and members are
  // initialised in order of declaration.
  std::shared_ptr<RecordedEvents> recorded = std::make_shared<RecordedEvents>();
  std::shared_ptr<VpnService> vpn = make_vpn(std::make_unique<IdleTunnel>(), recorded);
  Json outbound = {{"type", "naive"}, {"server", "203.0.113.7"}, {"server_port", 8443}};

  // Tests pass 3 to stand for the current attempt and 2 for one that has been overtaken.
  DiagnosticsFixture() { vpn->attempt_counter = 3; }

  // The outcome is captured by value, so the probe stays usable after the argument is gone. It
  // ignores its target.
  static NodeProbe giving(ProbeOutcome outcome) {
    return [outcome](const ProbeTarget&) { return outcome; };
  }
  // Copies the finding out under its lock, so that the caller can compare it without holding the
  // lock.
  std::optional<Finding> stored() {
    const std::lock_guard hold(vpn->last_finding_lock);
    return vpn->last_finding;
  }
};

// Leads to "warn_node_unreachable" with an empty culprit, which the tests below expect wherever
// this outcome counts.
const ProbeOutcome kRefused{ProbeClass::TcpRefused, "203.0.113.7:8443", 0, 0, "Connection refused"};

// The full course for the current attempt while the tunnel is not yet confirmed: the finding is
// logged, sent as an event, stored and flagged as shown.
TEST(RunDiagnostics, ReportsFourLinesAndShowsTheWarning) {
  DiagnosticsFixture f;
  ProbeTarget probed;
  CapturedStderr log;
  // Keeps the target it was given, which shows that the outbound became an address with its own
  // port 8443 before the probe was called.
  run_diagnostics(f.vpn, 3, f.outbound, [&](const ProbeTarget& target) {
    probed = target;
    return kRefused;
  });
  log.restore();
  EXPECT_EQ(probed, address("203.0.113.7", 8443, "203.0.113.7"));
  const auto lines = log.lines();
  // Stops the test here if the count differs, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "[vpn] проверка: нода мимо туннеля — 203.0.113.7:8443: TCP — отказ (Connection refused)");
  EXPECT_EQ(lines[1], "[vpn] проверка: посторонних программ в сети не видно");
  EXPECT_EQ(lines[2], "[vpn] проверка: человеку сказано «warn_node_unreachable»");
  // The duration in the middle is measured and varies, so only the text around it is compared.
  EXPECT_TRUE(lines[3].starts_with("[vpn] проверка заняла ") && lines[3].ends_with(" мс")) << lines[3];
  EXPECT_EQ(f.recorded->taken(), one_problem("warn_node_unreachable", ""));
  EXPECT_EQ(f.stored(), (Finding{"warn_node_unreachable", ""}));
  EXPECT_TRUE(f.vpn->problem_shown.load());
}

TEST(RunDiagnostics, TheCulpritFollowsTheKeyInTheReport) {
  DiagnosticsFixture f;
  CapturedStderr log;
  run_diagnostics(
      f.vpn, 3, f.outbound,
      DiagnosticsFixture::giving({ProbeClass::TcpForbidden, "203.0.113.7:8443", 0, 0, "Permission denied"}));
  log.restore();
  // With a culprit the line adds it in parentheses, and the event carries it as "who"; with an
  // empty one the parentheses are left out. Here at() fails the test by an exception if the line
  // is absent, where plain indexing would read past the end.
  EXPECT_EQ(log.lines().at(2), "[vpn] проверка: человеку сказано «warn_firewall» (брандмауэр Windows)");
  EXPECT_EQ(f.recorded->taken(), one_problem("warn_firewall", "брандмауэр Windows"));
}

TEST(RunDiagnostics, AfterTheTunnelWorkedAFindingIsOnlyLogged) {
  DiagnosticsFixture f;
  // A node that answers through the tunnel outweighs a failed direct probe. The finding is still
  // stored, but no event goes out and the flag stays down.
  f.vpn->tunnel_confirmed = true;
  CapturedStderr log;
  run_diagnostics(f.vpn, 3, f.outbound, DiagnosticsFixture::giving(kRefused));
  log.restore();
  EXPECT_EQ(log.lines().back(),
            "[vpn] проверка мимо туннеля не прошла, но нода через туннель отвечает — помеху не показываю");
  EXPECT_TRUE(f.recorded->taken().empty());
  EXPECT_FALSE(f.vpn->problem_shown.load());
  EXPECT_EQ(f.stored(), (Finding{"warn_node_unreachable", ""}));
}

TEST(RunDiagnostics, AFindingOfAnOlderAttemptGoesNowhere) {
  DiagnosticsFixture f;
  {
    // A finding different from the one the probe leads to is stored first, so the last check can
    // tell "left alone" from both "overwritten" and "cleared".
    const std::lock_guard hold(f.vpn->last_finding_lock);
    f.vpn->last_finding = Finding{"warn_firewall", "брандмауэр Windows"};
  }
  CapturedStderr log;
  // Attempt 2 while the service is at 3: the result is late, and must neither reach the user nor
  // replace what is stored.
  run_diagnostics(f.vpn, 2, f.outbound, DiagnosticsFixture::giving(kRefused));
  log.restore();
  EXPECT_TRUE(f.recorded->taken().empty());
  EXPECT_FALSE(f.vpn->problem_shown.load());
  EXPECT_EQ(f.stored(), (Finding{"warn_firewall", "брандмауэр Windows"}));
}

// One probe reports that it was not made, the other throws. Both have to end in a normal report of
// four lines and remove the finding that was stored before the run.
TEST(RunDiagnostics, APassedOrFaultyProbeClearsTheFindingAndShowsNothing) {
  const std::vector<std::pair<std::string, NodeProbe>> probes = {
      {"[vpn] проверка: нода мимо туннеля — нода: не проверяли (адрес ноды не разрешён)",
       DiagnosticsFixture::giving({ProbeClass::NotProbed, "нода", 0, 0, "адрес ноды не разрешён"})},
      {"[vpn] проверка: ноду не пробовали",
       [](const ProbeTarget&) -> ProbeOutcome { throw std::runtime_error("probe fault"); }},
  };
  for (const auto& [first_line, probe] : probes) {
    SCOPED_TRACE(first_line);
    // A fresh service for each probe, so that the second does not start from a finding the first
    // has already cleared.
    DiagnosticsFixture f;
    {
      const std::lock_guard hold(f.vpn->last_finding_lock);
      f.vpn->last_finding = Finding{"warn_firewall", "брандмауэр Windows"};
    }
    CapturedStderr log;
    run_diagnostics(f.vpn, 3, f.outbound, probe);
    log.restore();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], first_line);
    EXPECT_EQ(lines[2], "[vpn] проверка: мешающего не найдено");
    EXPECT_EQ(f.stored(), std::nullopt);
    EXPECT_TRUE(f.recorded->taken().empty());
  }
}

// The probe is held on a future until the test releases it, which makes "the caller returned while
// the probe was running" something that can be observed.
TEST(RunDiagnostics, StartingThemLeavesTheProbeToAThreadOfItsOwn) {
  DiagnosticsFixture f;
  std::promise<void> release;
  // A shared future can be copied into the probe; a plain one would make the lambda move-only.
  auto released = release.get_future().share();
  std::atomic<bool> probed{false};
  CapturedStderr log;
  // The start is itself called from another thread, so if it ran the probe inline the timed wait
  // below would fail, where a direct call would block before the release.
  auto started = kuvocore::testing::detached_async([&] {
    start_diagnostics(f.vpn, 3, f.outbound, [&, released](const ProbeTarget&) {
      probed = true;
      released.wait();
      return kRefused;
    });
    return true;
  });
  // The caller is back while the probe still waits.
  EXPECT_EQ(started.wait_for(kuvocore::testing::kTestLimit), std::future_status::ready);
  // Proves that the probe was really entered; the caller's return alone would also fit a probe
  // that never started.
  EXPECT_TRUE(eventually([&] { return probed.load(); }));
  release.set_value();
  // Waiting for the event also keeps `probed`, which the probe refers to, alive until the probe
  // has returned.
  EXPECT_TRUE(eventually([&] { return f.recorded->taken().size() == 1; }));
  log.restore();
}

}  // namespace
}  // namespace kuvocore::diagnostics
