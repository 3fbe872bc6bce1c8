// Runs account-server requests in one process, as the client's request threads do, and
// prints each outcome as one JSON line, for the tests that drive it against the
// account-server stand-in in a namespace of their own. Each argument is one request:
// its name and its arguments separated by commas, e.g. "keys,1234567812345678,dev-1".
// Failure lines of the client's log go to standard error (no log file is opened).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/api/api_client.h"
#include "src/core/api/curl_agent.h"
#include "src/core/api/request_paths.h"
#include "src/core/api/requests.h"

using namespace kuvo_client;
using nlohmann::json;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == ',')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

json error_json(const ApiError& error) {
  return {{"kind", std::string(kind_name(error.kind))}, {"message", error.message}};
}

template <typename T, typename Show>
json outcome(const std::expected<T, ApiError>& result, Show show) {
  if (!result) return {{"error", error_json(result.error())}};
  return {{"value", show(*result)}};
}

json outcome(const std::expected<void, ApiError>& result) {
  if (!result) return {{"error", error_json(result.error())}};
  return {{"value", nullptr}};
}

json run(ApiClient& api, const std::vector<std::string>& a) {
  const std::string& name = a[0];
  auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  if (name == "settings")
    return outcome(fetch_public_settings(api), [](const PublicSettings& s) {
      return json{{"detected_country", s.detected_country},
                  {"payment_country_enabled", s.payment_country_enabled}};
    });
  if (name == "pending") {
    const auto path = pending_invite_path(invite_code_of_image(std::getenv("APPIMAGE")));
    auto result = outcome(fetch_pending_invite(api, path.path), [](const PendingInvite& p) {
      return json{{"invite_code", p.invite_code.value_or("")}};
    });
    result["from_image"] = path.from_image;
    return result;
  }
  auto auth = [](const AuthResponse& r) { return json{{"code", r.code}, {"trial_days", r.trial_days}}; };
  if (name == "register_free") return outcome(register_free(api, arg(1), arg(2)), auth);
  if (name == "register") return outcome(register_with_invite(api, arg(1), arg(2), arg(3)), auth);
  if (name == "auth") return outcome(log_in(api, arg(1), arg(2)), auth);
  if (name == "heartbeat")
    return outcome(send_heartbeat(api, arg(1), arg(2)), [](const HeartbeatResult& r) {
      return json{{"restriction", r.restriction.value_or("")}, {"limit", r.limit}};
    });
  if (name == "offline") {
    send_offline_heartbeat(api, arg(1), arg(2));
    return {{"value", nullptr}};
  }
  if (name == "billing") {
    send_billing_country(api, arg(1), arg(2));
    return {{"value", nullptr}};
  }
  if (name == "usage")
    return outcome(report_usage(api, arg(1), arg(2), std::stoll(arg(3)), std::stoll(arg(4))));
  if (name == "delete") return outcome(delete_account(api, arg(1)));
  if (name == "countries")
    return outcome(fetch_countries(api, arg(1)), [](const std::vector<CountryDto>& list) {
      json ids = json::array();
      for (const auto& c : list) ids.push_back(c.country.id);
      return ids;
    });
  if (name == "keys")
    return outcome(fetch_country_keys(api, arg(1), arg(2)), [](const KeysResponse& r) {
      return json{{"keys", r.keys}, {"refresh_s", r.refresh_s}};
    });
  if (name == "key")
    return outcome(fetch_country_key(api, arg(1), arg(2), std::stoll(arg(3))),
                   [](const std::string& k) { return k; });
  if (name == "subscription")
    return outcome(fetch_subscription(api, arg(1), arg(2)), [](const SubscriptionDto& s) {
      return json{{"days_left", s.days_left}, {"is_active", s.is_active}};
    });
  if (name == "parallel") {
    // N threads at once, each with its own settings request: how many succeeded.
    const int count = std::stoi(arg(1));
    std::atomic<int> succeeded = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&] {
        if (fetch_public_settings(api)) ++succeeded;
      });
    for (auto& thread : threads) thread.join();
    return {{"value", succeeded.load()}};
  }
  if (name == "pause") {
    // Waits (at most 20 s) for the test to make the named file: a step between requests.
    for (int i = 0; i < 2000 && !std::filesystem::exists(arg(1)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {{"value", std::filesystem::exists(arg(1))}};
  }
  return {{"error", {{"kind", "probe"}, {"message", "unknown request " + name}}}};
}

}  // namespace

int main(int argc, char** argv) {
  init_http_library();
  ApiClient api(built_in_origins(), origin_state(), curl_agent_factory(built_in_origins(), origin_state()));
  for (int i = 1; i < argc; ++i) {
    const auto args = split(argv[i]);
    json line = run(api, args);
    line["request"] = args[0];
    std::printf("%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }
  return 0;
}
