#pragma once
// The plain-text report a support person reads: machine, client, the way to the account
// server and to every location, routing choices, a few system commands and the tail of
// the client's log, every line masked. Blocking: it runs commands and probes, so it
// never runs on the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kuvo_client {

struct ReportServer {
  std::string name;
  std::int64_t id = 0;
  bool premium = false;
};

struct SupportSnapshot {
  std::string state;
  std::vector<ReportServer> servers;
  std::string subscription;
  std::optional<std::pair<std::int64_t, std::string>> selected;
};

// "connected", "switching" and "disconnecting".
bool tunnel_counts_as_up(const std::string& state);
// UTC "YYYY-MM-DD HH:MM:SS".
std::string report_timestamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void add_report_section(std::string& report, std::string_view title, std::string_view body);

std::string routing_body(const std::filesystem::path& routing_file);
std::string log_tail_body(const std::filesystem::path& previous, const std::filesystem::path& current);
std::string servers_body(const SupportSnapshot& snapshot, std::uint64_t now_secs);
std::string application_body(const SupportSnapshot& snapshot);

std::string build_support_report(const SupportSnapshot& snapshot);

}  // namespace kuvo_client
