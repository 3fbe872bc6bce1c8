#include "core/src/vpn/vpn_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using testing::CapturedStderr;
using testing::GatedTunnel;
using testing::RecordedEvents;

std::future<OrderReply> submit_async(const std::shared_ptr<VpnService>& vpn, std::string link) {
  return std::async(std::launch::async, [vpn, link] {
    VpnOrder order;
    order.link = link;
    return submit_order(vpn, std::move(order));
  });
}

std::size_t queued(VpnService& vpn) {
  const std::lock_guard hold(vpn.mutex);
  return vpn.state.queue.size();
}

bool ready(const std::future<OrderReply>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(VpnWorker, OnlyTheNewestOfTheWaitingOrdersIsCarriedOut) {
  auto tunnel = std::make_unique<GatedTunnel>();
  GatedTunnel& gate = *tunnel;
  auto events = std::make_shared<RecordedEvents>();
  auto vpn = testing::make_vpn(std::move(tunnel), events);

  auto running = submit_async(vpn, "a");
  gate.await_arrivals(1);
  auto first = submit_async(vpn, "b");
  auto second = submit_async(vpn, "c");
  while (queued(*vpn) < 2) std::this_thread::yield();
  auto third = submit_async(vpn, "d");
  while (queued(*vpn) < 3) std::this_thread::yield();

  gate.let_through(1);
  // The two older ones are answered when the worker takes the queue, while the newest
  // one's bring-up still waits at the gate.
  EXPECT_EQ(first.get(), OrderReply(OrderSuperseded{}));
  EXPECT_EQ(second.get(), OrderReply(OrderSuperseded{}));
  gate.await_arrivals(2);
  EXPECT_FALSE(ready(third));
  gate.let_through(1);
  EXPECT_EQ(running.get(), OrderReply(OrderOk{}));
  EXPECT_EQ(third.get(), OrderReply(OrderOk{}));
  EXPECT_EQ(gate.steps(), (std::vector<std::string>{"up:a", "up:d"}));

  // The worker has ended; the next order starts a new one.
  while (true) {
    const std::lock_guard hold(vpn->mutex);
    if (!vpn->state.worker_running) break;
  }
  gate.let_through(1);
  EXPECT_EQ(submit_async(vpn, "e").get(), OrderReply(OrderOk{}));
}

TEST(ReplyChannel, ClosedUnansweredReadsSuperseded) {
  auto [sender, receiver] = make_reply_channel();
  { const ReplySender gone = std::move(sender); }
  EXPECT_EQ(receiver.wait(), OrderReply(OrderSuperseded{}));

  auto [answering, answered] = make_reply_channel();
  answering.send(TunnelFailure{"spawn", "нет"});
  answering.send(OrderOk{});  // a second answer has no one to go to
  EXPECT_EQ(answered.wait(), OrderReply(TunnelFailure{"spawn", "нет"}));
}

TEST(VpnWorker, DisconnectStopsCleansUpAndWithdrawsAShownProblemOnce) {
  auto tunnel = std::make_unique<GatedTunnel>(2);
  GatedTunnel& gate = *tunnel;
  auto events = std::make_shared<RecordedEvents>();
  auto vpn = testing::make_vpn(std::move(tunnel), events);
  vpn->problem_shown = true;

  CapturedStderr log;
  EXPECT_EQ(disconnect_order(vpn), OrderReply(OrderOk{}));
  EXPECT_EQ(disconnect_order(vpn), OrderReply(OrderOk{}));
  log.restore();

  EXPECT_EQ(gate.steps(), (std::vector<std::string>{"stop", "cleanup", "stop", "cleanup"}));
  EXPECT_EQ(vpn->attempt_counter.load(), 2u);
  const nlohmann::json disconnected = {
      {"event", "state"}, {"msg", "✅ Настройки сети успешно восстановлены."}, {"state", "disconnected"}};
  EXPECT_EQ(events->taken(),
            (std::vector<nlohmann::json>{
                {{"event", "problem"}, {"key", ""}, {"who", ""}}, disconnected, disconnected}));
  const std::vector<std::string> once = {"[vpn] ⏳ Полная остановка VPN и очистка системных маршрутов...",
                                         "[vpn] ✅ Настройки сети успешно восстановлены."};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(log.lines(), twice);
}

// A tunnel whose bring-up fails with a programming error.
class FaultyTunnel final : public TunnelDriver {
 public:
  explicit FaultyTunnel(std::function<void()> fault) : fault_(std::move(fault)) {}
  OrderReply bring_up(VpnService&, const VpnOrder&) override {
    fault_();
    return OrderOk{};
  }
  OrderReply reload(VpnService& vpn, const VpnOrder& order) override { return bring_up(vpn, order); }
  void stop_run(VpnService&) override {}
  void cleanup_orphans(VpnService&) override {}

 private:
  std::function<void()> fault_;
};

TEST(VpnWorker, AFaultFailsItsOrderAndTheWorkerGoesOn) {
  const struct {
    std::function<void()> fault;
    std::string cause;
  } cases[] = {
      {[] { throw std::runtime_error("сломалось"); }, "сломалось"},
      {[] { throw std::runtime_error(""); }, "неизвестная причина"},
      {[] { throw 7; }, "неизвестная причина"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    auto events = std::make_shared<RecordedEvents>();
    auto vpn = testing::make_vpn(std::make_unique<FaultyTunnel>(c.fault), events);
    CapturedStderr log;
    const std::string message = "внутренняя ошибка ядра: " + c.cause;
    EXPECT_EQ(submit_async(vpn, "x").get(), OrderReply(TunnelFailure{"", message}));
    EXPECT_EQ(disconnect_order(vpn), OrderReply(OrderOk{}));
    log.restore();
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[vpn] перехвачена паника: " + c.cause);
    EXPECT_EQ(lines[1], "[vpn] ❌ " + message);
    const auto raised = events->taken();
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised[0],
              (nlohmann::json{{"event", "state"}, {"msg", "❌ " + message}, {"state", "disconnected"}}));
  }
}

}  // namespace
}  // namespace kuvocore
