/*
 * Builds the support report as one string, section by section, from system commands, the snapshot,
 * network probes, the routing file and the client's log. The sections are built one after another,
 * while the locations inside their section are probed in parallel. A source that fails leaves a
 * short text or a missing line in place of its data, so the rest of the report still comes
 * through. Masking runs once over the finished text, so a new section must be added before that
 * step.
 */
#include "src/core/support/support_report.h"

#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kuvo/settings.h"
#include "src/core/api/api_client.h"
#include "src/core/api/request_paths.h"
#include "src/core/keys/country_keys.h"
#include "src/core/paths/client_paths.h"
#include "src/core/support/report_command.h"
#include "src/core/support/report_masking.h"
#include "src/core/support/report_probes.h"
#include "src/core/support/report_texts.h"

namespace kuvo_client {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kBackendConnectLimit = std::chrono::seconds(5);
// Counts bytes of both log files together: 6 × 1024 × 1024 = 6291456.
constexpr std::size_t kLogTailBytes = 6 * 1024 * 1024;
constexpr int kClientGeneration = 4;

// Missing and empty files both give an empty string; callers that must tell them apart pass ok,
// which reports whether the file opened.
std::string read_bytes(const std::filesystem::path& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string rtrim(std::string_view text) {
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string system_body() {
  std::string body = "платформа: linux x86_64\n";
  body += run_report_command({"uname", "-a"});
  bool ok = false;
  const std::string release = read_bytes("/etc/os-release", &ok);
  std::size_t start = 0;
  // Walks the file line by line and keeps the distribution's display name. The last line may lack
  // a newline, so npos takes the rest of the text and then ends the loop.
  while (ok && start < release.size()) {
    const auto end = release.find('\n', start);
    const std::string line =
        release.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("PRETTY_NAME=")) body += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return body;
}

std::string backend_body(bool tunnel_up) {
  std::string body = tunnel_up ? std::string(report_texts::kBackendTunnelNote) : std::string();
  const ApiOrigins origins = built_in_origins();
  // Both origins are tried even when the first answers, so the report shows which of the two paths
  // is broken.
  for (const PinnedHost& origin : {origins.primary, origins.fallback}) {
    const auto tcp = tcp_connect_timed(origin.address, 443, kBackendConnectLimit);
    const std::string tcp_line = tcp ? fmt::format("TCP {}:443 открыт за {} мс", origin.address, *tcp)
                                     : fmt::format("TCP {}:443 НЕТ ({})", origin.address, tcp.error());
    const std::string url = "https://" + origin.host;
    // The clock starts before the agent is made, so the printed time covers its set-up as well as
    // the request.
    const auto start = SteadyClock::now();
    // Each origin gets a new agent and an empty ResolverCache, so the second measurement does not
    // start with names cached by the first.
    const auto agent = curl_agent_factory(origins, origin_state())(std::make_shared<ResolverCache>());
    const auto reply =
        agent->perform(HttpRequest{.url = url + "/api/settings", .post = false, .headers = {}, .body = {}});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    // An HTTP error status still counts as an answer here: it proves the server was reached, and
    // its number is printed. The failure text is for requests that got no reply.
    const std::string https_line =
        reply ? fmt::format("HTTPS {}/api/settings → {} за {} мс", url, reply->status, ms)
              : fmt::format("HTTPS {}/api/settings НЕТ ({})", url, reply.error());
    body += fmt::format("{}\n{}\n", tcp_line, https_line);
  }
  return body;
}

}  // namespace

// Matched word for word against the controller's state; an unlisted word counts as down. The
// answer selects the header line and the warnings above the backend and server probes.
bool tunnel_counts_as_up(const std::string& state) {
  return state == "connected" || state == "switching" || state == "disconnecting";
}

std::string report_timestamp(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 is held at 0 and prints as “1970-01-01 00:00:00”.
  const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Trailing whitespace of the body is cut first, so command output with or without a final newline
// is followed by the same single blank line.
void add_report_section(std::string& report, std::string_view title, std::string_view body) {
  report += fmt::format("──── {} ────\n{}\n\n", title, rtrim(body));
}

std::string routing_body(const std::filesystem::path& routing_file) {
  bool ok = false;
  const std::string text = read_bytes(routing_file, &ok);
  if (!ok) return std::string(report_texts::kNoRouting);
  // With exceptions turned off, broken JSON comes back as a discarded value. An empty file is
  // broken JSON too and gets the unreadable text, not the missing-file one.
  const auto routing = nlohmann::json::parse(text, nullptr, false);
  if (routing.is_discarded()) return std::string(report_texts::kBadRouting);
  // Returns a pointer into routing, or null when the name is absent or the root is not an object,
  // so valid JSON of an unexpected shape still gives a full section.
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!routing.is_object()) return nullptr;
    const auto found = routing.find(name);
    return found == routing.end() ? nullptr : &*found;
  };
  // Reports how many entries there are, not which ones; a missing or non-array member counts as 0.
  auto count = [&](const char* name) -> std::size_t {
    const auto* value = member(name);
    return value && value->is_array() ? value->size() : 0;
  };
  // dump prints the value as JSON, so a boolean appears as true or false and a string keeps its
  // quotes; “?” marks a missing member.
  auto compact = [&](const char* name) -> std::string {
    const auto* value = member(name);
    return value ? value->dump() : "?";
  };
  const auto* mode = member("mode");
  return fmt::format(
      "режим: {}\nприложений в правилах: {}\nсайтов в правилах: {}\nроссийское напрямую (везде/выбранное): "
      "{}/{}",
      mode && mode->is_string() ? mode->get<std::string>() : "?", count("apps"), count("sites"),
      compact("all_ru_everywhere"), compact("all_ru_selected"));
}

std::string log_tail_body(const std::filesystem::path& previous, const std::filesystem::path& current) {
  // The older log comes first so the text runs in time order and the cut below removes the oldest
  // bytes. A missing file adds nothing.
  std::string bytes = read_bytes(previous) + read_bytes(current);
  // With 5 MiB in the previous log and 3 MiB in the current one, the first 2 MiB are dropped. The
  // cut counts bytes and can fall inside a line or a multi-byte character, so valid_utf8 has to
  // run after it.
  if (bytes.size() > kLogTailBytes) bytes.erase(0, bytes.size() - kLogTailBytes);
  std::string text = valid_utf8(bytes);
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::string(report_texts::kLogEmpty);
  return text;
}

std::string application_body(const SupportSnapshot& snapshot) {
  const auto& home = home_country();
  const std::string selected =
      snapshot.selected ? fmt::format("{} (id {})", snapshot.selected->second, snapshot.selected->first)
                        : "ничего";
  return fmt::format(
      "поколение клиента: {}\nдомашняя страна: {}\nподключение: {}\nвыбран: {}\nподписка: {}\nсерверов в "
      "списке: {}",
      kClientGeneration, home ? *home : "не известна", snapshot.state, selected, snapshot.subscription,
      snapshot.servers.size());
}

// Starts one thread per location, then collects the results in snapshot order, so a slow location
// delays the section without changing the order of lines.
std::string servers_body(const SupportSnapshot& snapshot, std::uint64_t now_secs) {
  const CountryKeys keys = load_country_keys();
  std::vector<std::future<std::string>> probes;
  for (const auto& server : snapshot.servers) {
    // Keys are stored under the id written in decimal. A location without one is still probed with
    // an empty key and gets the no-key line.
    const auto key = keys.keys.find(std::to_string(server.id));
    const std::string label =
        fmt::format("{} (id {}{})", server.name, server.id, server.premium ? ", белые списки" : "");
    try {
      // std::async copies the label and key into the task, so they may go out of scope while the
      // probe runs.
      probes.push_back(std::async(std::launch::async, probe_server, label,
                                  key == keys.keys.end() ? std::string() : key->second));
    } catch (const std::system_error&) {
      // No thread for this server: it gets no line.
    }
  }
  std::vector<std::string> lines;
  for (auto& probe : probes) {
    try {
      // get waits for the probe and rethrows what it threw; catching it here costs one line and
      // not the whole report.
      lines.push_back(probe.get());
    } catch (const std::exception&) {
      // A probe that ended abnormally gives no line.
    }
  }
  if (lines.empty()) return std::string(report_texts::kNoServers);
  const std::string age =
      keys.fetched_at == 0
          ? std::string("никогда")
          : fmt::format("{} с назад", now_secs > keys.fetched_at ? now_secs - keys.fetched_at : 0);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return fmt::format("{}ключи получены: {}\n{}",
                     tunnel_counts_as_up(snapshot.state) ? std::string(report_texts::kServersTunnelNote) : "",
                     age, joined);
}

std::string build_support_report(const SupportSnapshot& snapshot) {
  const bool up = tunnel_counts_as_up(snapshot.state);
  std::string report = fmt::format(fmt::runtime(report_texts::kHeader), kuvo::settings::client_version);
  report += fmt::format(fmt::runtime(report_texts::kCollected), report_timestamp());
  report += up ? report_texts::kTunnelUp : report_texts::kTunnelDown;
  report += "\n";
  // Negative clock values become 0 before the cast, which would otherwise turn them into huge
  // unsigned numbers.
  const auto now_secs = static_cast<std::uint64_t>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count()));
  add_report_section(report, "система", system_body());
  add_report_section(report, "приложение", application_body(snapshot));
  add_report_section(report, "связь с бэкендом", backend_body(up));
  add_report_section(report, "серверы (проверка с этого компьютера)", servers_body(snapshot, now_secs));
  add_report_section(report, "маршрутизация", routing_body(config_dir() / "routing.json"));
  add_report_section(report, "адреса", run_report_command({"ip", "-br", "addr"}));
  add_report_section(report, "маршруты", run_report_command({"ip", "route"}));
  // head's status would hide the fallback: the fallback is grouped before the cut.
  add_report_section(
      report, "DNS",
      run_report_command(
          {"sh", "-c", "{ resolvectl status 2>/dev/null || cat /etc/resolv.conf; } | head -40"}));
  // “comm=” prints process names without arguments or a heading, and sort -u folds repeated names
  // into one line.
  add_report_section(report, "процессы", run_report_command({"sh", "-c", "ps -eo comm= | sort -u"}));
  add_report_section(report, "журнал приложения", log_tail_body(previous_log_path(), log_path()));
  // Masks the header and all sections together, so the section builders return their text
  // unmasked.
  return mask_report(report);
}

}  // namespace kuvo_client
