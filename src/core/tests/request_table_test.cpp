/*
 * Follows a request from launch to delivery. The table hands out an id and starts the work; its
 * result travels as a std::any in a closure posted to the loop, and that closure finds the
 * controller through the slot when it runs. QueueLoop lets the test choose that moment, and so
 * remove the controller or close the loop beforehand. The first result for an id closes its entry
 * whether or not its type fits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/core/api/request_table.h"
#include "src/core/tests/queue_loop.h"

namespace kuvo_client {
namespace {

using testing::QueueLoop;

struct TableController {
  RequestTable<TableController> table;
  std::vector<std::string> delivered;
  RequestTable<TableController>& request_table() { return table; }
};
using Table = RequestTable<TableController>;

// Installs a controller in this thread's slot for the test's length.
struct Installed {
  // Clearing the slot in the destructor matters to later tests on this thread, one of which relies
  // on finding it empty.
  std::shared_ptr<TableController> controller = std::make_shared<TableController>();
  Installed() { ControllerSlot<TableController>::install(controller); }
  ~Installed() { ControllerSlot<TableController>::clear(); }
};

// Only a std::any holding a std::string reaches this callback; a result such as the int 42 is
// dropped before it.
Table::Completion record_text() {
  return Table::expecting<std::string>(
      [](TableController& controller, std::string text) { controller.delivered.push_back(std::move(text)); });
}

TEST(RequestTableTest, ResultComesBackOnTheLoopAndClosesItsEntry) {
  Installed installed;
  QueueLoop loop;
  auto& table = installed.controller->table;
  const RequestId first = table.launch(loop, record_text(), [] { return std::any(std::string("one")); });
  const RequestId second = table.launch(loop, record_text(), [] { return std::any(std::string("two")); });
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(loop.run(2));
  // The two results may arrive in either order, so they are sorted before the comparison.
  std::sort(installed.controller->delivered.begin(), installed.controller->delivered.end());
  EXPECT_EQ(installed.controller->delivered, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(table.size(), 0u);
}

// Late (a second result for a delivered id), mistyped and unknown results change nothing.
TEST(RequestTableTest, LateMistypedAndUnknownResultsAreDropped) {
  Installed installed;
  QueueLoop loop;
  auto& table = installed.controller->table;
  // Reports a started thread without running the work, so the entry stays open and the posts below
  // are the only results.
  table.set_thread_starter([](std::function<void()>) { return true; });  // the test posts itself
  const RequestId id = table.launch(loop, record_text(), [] { return std::any(); });
  Table::post_result(loop, id, std::any(42));                   // mistyped: read by nobody
  Table::post_result(loop, id, std::any(std::string("late")));  // entry gone already
  Table::post_result(loop, id + 7, std::any(std::string("unknown")));
  // All three posts are accepted and run; the dropping happens inside the closures, when they look
  // for their entry.
  ASSERT_TRUE(loop.run(3));
  EXPECT_TRUE(installed.controller->delivered.empty());
  EXPECT_FALSE(table.waiting(id));
}

TEST(RequestTableTest, ResultsAfterTheLoopOrTheControllerAreDropped) {
  QueueLoop loop;
  // Kept out of the slot at first, unlike in the other tests, so the closure finds nobody to
  // deliver to.
  auto controller = std::make_shared<TableController>();
  controller->table.set_thread_starter([](std::function<void()>) { return true; });
  const RequestId id = controller->table.launch(loop, record_text(), [] { return std::any(); });
  // No controller in the slot when the closure runs.
  Table::post_result(loop, id, std::any(std::string("orphan")));
  ASSERT_TRUE(loop.run(1));
  EXPECT_TRUE(controller->delivered.empty());
  // With no controller found, nothing closed the entry, so the same id can serve the second half.
  EXPECT_TRUE(controller->table.waiting(id));
  // The loop has ended: the post is refused.
  ControllerSlot<TableController>::install(controller);
  // Must come before the post: a closed QueueLoop refuses new closures, and closing also discards
  // queued ones.
  loop.close();
  Table::post_result(loop, id, std::any(std::string("after")));
  // Nothing should arrive, so the wait is cut to 1 ms from the default 20 seconds.
  EXPECT_FALSE(loop.run(1, std::chrono::milliseconds(1)));
  EXPECT_TRUE(controller->delivered.empty());
  ControllerSlot<TableController>::clear();
}

TEST(RequestTableTest, AThreadThatCannotStartClosesItsEntryUncalled) {
  Installed installed;
  QueueLoop loop;
  auto& table = installed.controller->table;
  // Returning false reports that no thread began. launch still returns an id, but the entry is
  // closed and the last callback has run by then, in place of the work.
  table.set_thread_starter([](std::function<void()>) { return false; });
  bool undone = false;
  std::atomic<bool> ran = false;
  const RequestId id = table.launch(
      loop, record_text(),
      [&] {
        ran = true;
        return std::any(std::string("never"));
      },
      [&] { undone = true; });
  EXPECT_FALSE(table.waiting(id));
  EXPECT_TRUE(undone);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kuvo_client
