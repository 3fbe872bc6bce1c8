// The client's traffic and ping_nodes requests while an engine runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/src/engine_run/tests/engine_harness.h"
#include "core/src/rpc/methods.h"

namespace kuvocore::testing {
namespace {

Request request_with(nlohmann::json params) {
  Request request;
  request.params.text = params.dump();
  return request;
}

TEST(EngineMethods, TrafficAndPingAskTheRunningEngine) {
  EngineHarness harness;
  ::setenv("KUVO_FAKE_TOTALS", "5,7", 1);
  auto core = std::make_shared<CoreState>(harness.vpn, harness.clock);
  const Request ping = request_with({{"targets", {"a.example:443/sni.example", 3, "b.example:8443"}}});

  // No run: nothing to ask.
  EXPECT_EQ(method_traffic(Request{}, core), nlohmann::json({{"up", 0}, {"down", 0}, {"ok", false}}));
  EXPECT_EQ(method_ping_nodes(ping, core), nlohmann::json({{"ms", {-1, -1}}}));

  harness.tick(milliseconds(1));
  ASSERT_EQ(harness.start(), StartOutcome(EngineStarted{}));
  EXPECT_EQ(method_traffic(Request{}, core), nlohmann::json({{"up", 5}, {"down", 7}, {"ok", true}}));
  EXPECT_EQ(method_ping_nodes(ping, core), nlohmann::json({{"ms", {10, 11}}}));
  // The engine got the targets without their TLS names.
  const auto requests = harness.records("request");
  EXPECT_TRUE(std::ranges::any_of(requests, [](const nlohmann::json& r) {
    return r["target"] == "/ping?t=a.example:443,b.example:8443";
  }));

  // A run whose secret is empty is never asked.
  {
    const std::lock_guard hold(harness.vpn->mutex);
    harness.vpn->state.control->secret.clear();
  }
  EXPECT_EQ(method_traffic(Request{}, core), nlohmann::json({{"up", 0}, {"down", 0}, {"ok", false}}));
  ::unsetenv("KUVO_FAKE_TOTALS");
}

}  // namespace
}  // namespace kuvocore::testing
