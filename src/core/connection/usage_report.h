#pragma once
// While the tunnel runs: the service's traffic totals polled once a minute, their growth
// reported to the account server in whole megabytes, a heartbeat with every poll, and the
// account's restriction from the heartbeat announced once per change. The tunnel is never
// stopped by a restriction. UI thread only.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/account/account_server.h"

namespace kuvo_client {

class AppController;
struct ConnectionData;

inline constexpr std::chrono::seconds kTrafficEvery{60};
inline constexpr std::int64_t kMiB = 1048576;

// The totals of one poll: growth since the last one into the unreported bytes (counters
// that fell count whole, the engine began again). The megabytes to report now, 0 for none.
std::int64_t count_traffic(ConnectionData& data, std::int64_t up, std::int64_t down);

// A successful connect: the baseline restarts and the polls begin.
void start_traffic_polls(AppController& controller);
void traffic_tick(AppController& controller);
void on_traffic_reply(AppController& controller, const std::string& code, const std::string& device_id,
                      const nlohmann::json& result, const std::string& error);

// A heartbeat on a request thread; its restriction word goes to apply_restriction.
void start_heartbeat(AppController& controller, const std::string& code, const std::string& device_id);
void on_heartbeat_result(AppController& controller, const AccountServer::Reply<std::string>& reply);
void apply_restriction(AppController& controller, std::string_view word);

}  // namespace kuvo_client
