/*
 * Runs the real worker thread against tunnel drivers that the tests control, and checks the
 * answers, the driver's steps, the events and the log. Submitting blocks until the answer comes,
 * so tests that need several orders at once submit each from a thread of its own. A gate in the
 * driver holds one order in progress while others pile up behind it, which makes the races between
 * them repeatable.
 */
#include "core/src/vpn/vpn_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

using testing::CapturedStderr;
using testing::GatedTunnel;
using testing::RecordedEvents;

using testing::detached_async;
using testing::eventually;
using testing::kTestLimit;

// The shared pointer is captured by value, so the service outlives a detached submitter that is
// still blocked when its test ends.
std::future<OrderReply> submit_async(const std::shared_ptr<VpnService>& vpn, std::string link,
                                     OrderKind kind = OrderKind::Connect) {
  return detached_async([vpn, link, kind] {
    VpnOrder order;
    order.link = link;
    order.kind = kind;
    return submit_order(vpn, std::move(order));
  });
}

// The answer when it comes within the test's limit; a fault fails the test instead of
// stalling it.
std::optional<OrderReply> answer(std::future<OrderReply>& reply) {
  if (reply.wait_for(kTestLimit) != std::future_status::ready) return std::nullopt;
  return reply.get();
}

// Counts the orders that the worker has not taken yet; the one it is carrying out is no longer in
// the queue.
std::size_t queued(VpnService& vpn) {
  const std::lock_guard hold(vpn.mutex);
  return vpn.state.queue.size();
}

// A wait of zero only polls, so it can show that an order is still unanswered without holding up
// the test.
bool ready(const std::future<OrderReply>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(VpnWorker, OnlyTheNewestOfTheWaitingOrdersIsCarriedOut) {
  auto tunnel = std::make_unique<GatedTunnel>();
  GatedTunnel& gate = *tunnel;
  auto events = std::make_shared<RecordedEvents>();
  auto vpn = testing::make_vpn(std::move(tunnel), events);

  auto running = submit_async(vpn, "a");
  // Once "a" stands at the gate the worker has emptied the queue, so the orders that follow have
  // to wait in it.
  ASSERT_TRUE(gate.await_arrivals(1));
  auto first = submit_async(vpn, "b");
  auto second = submit_async(vpn, "c");
  // "b" and "c" come from separate threads and may queue in either order; both must be in before
  // "d" is sent, or "d" might not be the newest.
  ASSERT_TRUE(eventually([&] { return queued(*vpn) == 2; }));
  auto third = submit_async(vpn, "d");
  ASSERT_TRUE(eventually([&] { return queued(*vpn) == 3; }));

  gate.let_through(1);
  // The two older ones are answered when the worker takes the queue, while the newest
  // one's bring-up still waits at the gate.
  EXPECT_EQ(answer(first), OrderReply(OrderSuperseded{}));
  EXPECT_EQ(answer(second), OrderReply(OrderSuperseded{}));
  // The second arrival is "d": the worker took all three orders in one go and went straight to the
  // newest.
  ASSERT_TRUE(gate.await_arrivals(2));
  EXPECT_FALSE(ready(third));
  gate.let_through(1);
  EXPECT_EQ(answer(running), OrderReply(OrderOk{}));
  EXPECT_EQ(answer(third), OrderReply(OrderOk{}));
  // "b" and "c" left no step, so they were answered without reaching the driver.
  EXPECT_EQ(gate.steps(), (std::vector<std::string>{"up:a", "up:d"}));

  // The worker has ended; the next order starts a new one.
  ASSERT_TRUE(eventually([&] {
    // The answer to "d" goes out before the worker looks at the queue again, so the answer alone
    // does not prove that the worker has ended.
    const std::lock_guard hold(vpn->mutex);
    return !vpn->state.worker_running;
  }));
  // The pass is given before the order is sent, so the bring-up of "e" finds it waiting.
  gate.let_through(1);
  auto next = submit_async(vpn, "e");
  EXPECT_EQ(answer(next), OrderReply(OrderOk{}));
}

// The service's own stop: what waits to bring the tunnel up, or comes after the stop
// began, is answered at once and never carried out; the stop itself is.
TEST(VpnWorker, NothingOvertakesTheServiceStopOrComesUpAfterIt) {
  auto tunnel = std::make_unique<GatedTunnel>();
  GatedTunnel& gate = *tunnel;
  auto events = std::make_shared<RecordedEvents>();
  auto vpn = testing::make_vpn(std::move(tunnel), events);
  CapturedStderr log;

  auto running = submit_async(vpn, "a");
  ASSERT_TRUE(gate.await_arrivals(1));
  auto waiting_connect = submit_async(vpn, "b");
  auto waiting_reload = submit_async(vpn, "c", OrderKind::Reload);
  ASSERT_TRUE(eventually([&] { return queued(*vpn) == 2; }));
  // The stop blocks until it has been carried out, which cannot happen while "a" is held at the
  // gate.
  auto stop = detached_async([vpn] { return stop_order(vpn); });
  // The worker is still busy with "a", so these answers can only come from the thread that queues
  // the stop.
  EXPECT_EQ(answer(waiting_connect), OrderReply(OrderSuperseded{}));
  EXPECT_EQ(answer(waiting_reload), OrderReply(OrderSuperseded{}));
  // Orders that come while the bring-up still runs are turned away too.
  for (const OrderKind kind : {OrderKind::Connect, OrderKind::Reload}) {
    auto late = submit_async(vpn, "d", kind);
    EXPECT_EQ(answer(late), OrderReply(OrderSuperseded{}));
  }
  // The stop has turned the others away but has not run itself, since the worker still has the
  // bring-up in hand.
  EXPECT_FALSE(ready(stop));

  gate.let_through(2);  // the bring-up in hand, then the stop
  EXPECT_EQ(answer(running), OrderReply(OrderOk{}));
  EXPECT_EQ(answer(stop), OrderReply(OrderOk{}));
  // The stopping flag stays set after the stop is done, so a later connect is refused without
  // starting a worker.
  auto after = submit_async(vpn, "e");
  EXPECT_EQ(answer(after), OrderReply(OrderSuperseded{}));
  log.restore();
  EXPECT_EQ(gate.steps(), (std::vector<std::string>{"up:a", "stop", "cleanup"}));
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, "[vpn] ⏳ Полная остановка VPN и очистка системных маршрутов..."),
            lines.end());
  EXPECT_EQ(events->taken().back().value("state", ""), "disconnected");
}

TEST(ReplyChannel, ClosedUnansweredReadsSuperseded) {
  // The sender is moved into a scope that ends at once, so its destructor closes the channel with
  // no reply stored.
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
  // Pretends that a problem is on display; the first disconnect clears the flag, so the second has
  // nothing to withdraw.
  vpn->problem_shown = true;

  CapturedStderr log;
  EXPECT_EQ(disconnect_order(vpn), OrderReply(OrderOk{}));
  EXPECT_EQ(disconnect_order(vpn), OrderReply(OrderOk{}));
  log.restore();

  EXPECT_EQ(gate.steps(), (std::vector<std::string>{"stop", "cleanup", "stop", "cleanup"}));
  // Each disconnect raises the counter by one, whether or not a run was there to stop.
  EXPECT_EQ(vpn->attempt_counter.load(), 2u);
  const nlohmann::json disconnected = {
      {"event", "state"}, {"msg", "✅ Настройки сети успешно восстановлены."}, {"state", "disconnected"}};
  // The withdrawal comes ahead of the first state event because the worker withdraws the problem
  // before it cleans up and reports.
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
  // Three kinds of fault: an exception with a text, one with an empty text, and a thrown value
  // that is no std::exception. The last two carry no usable cause and share the fallback wording.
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
    // An answer here shows that the fault did not take the worker down with it or leave it marked
    // as running with no thread behind it.
    EXPECT_EQ(disconnect_order(vpn), OrderReply(OrderOk{}));
    log.restore();
    const auto lines = log.lines();
    // The disconnect logs lines of its own after the fault's two, so only the first two are
    // compared.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[vpn] перехвачена паника: " + c.cause);
    EXPECT_EQ(lines[1], "[vpn] ❌ " + message);
    const auto raised = events->taken();
    ASSERT_FALSE(raised.empty());
    // No other order was waiting when the fault struck, so the worker reported the state itself,
    // ahead of the disconnect's event.
    EXPECT_EQ(raised[0],
              (nlohmann::json{{"event", "state"}, {"msg", "❌ " + message}, {"state", "disconnected"}}));
  }
}

}  // namespace
}  // namespace kuvocore
