// The fake-address saver on a manual clock: one write per burst, about ten seconds
// after its first name; a later name gets a later write; no file, no writes.
#include "kuvo-core/flows/fake_store_saver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_core {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;
constexpr auto kSaveDelay = std::chrono::seconds(10);

class FakeIpSaver : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*rt::Runtime::create(1)); }
  void TearDown() override {
    saver_.abort();
    runtime_.reset();
  }

  void start(std::optional<std::filesystem::path> file) {
    store_ = std::make_shared<kuvo_net::FakeIpStore>(kuvo_net::kDefaultFakePool, std::move(file),
                                                     [changed = changed_] { changed->notify_one(); });
    saver_ = rt::spawn(runtime_->executor(), save_fakeips_task(FakeStoreSaving{store_, changed_}, clock_));
    // Lets the saver reach its wait for a change (not visible on the clock).
    std::this_thread::sleep_for(50ms);
  }

  // Waits (briefly, in real time) until the saver sleeps on the clock or waits for a change.
  void settle(std::size_t sleepers) {
    for (int i = 0; i < 1000 && clock_->sleepers() != sleepers; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(clock_->sleepers(), sleepers);
  }

  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  std::size_t saved_names() const {
    std::ifstream in(dir_ / "cache.fakeip");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  kuvo_test::TempDir dir_{"kuvo-saver"};
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::Notify> changed_ = std::make_shared<rt::Notify>();
  std::shared_ptr<kuvo_net::FakeIpStore> store_;
  rt::Task<void> saver_;
};

TEST_F(FakeIpSaver, OneWritePerBurstTenSecondsAfterItsFirstName) {
  start(dir_ / "cache.fakeip");
  for (int i = 0; i < 20; ++i) store_->allocate_fake_ip(fmt::format("n{}.example", i));
  settle(1);
  clock_->advance(9999ms);
  settle(1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache.fakeip")) << "written before the delay";
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return saved_names() == 20; }));
  const auto written = std::filesystem::last_write_time(dir_ / "cache.fakeip");

  // The burst's later signals were merged into one pending wake-up: one more round,
  // with nothing new to write.
  settle(1);
  clock_->advance(kSaveDelay);
  settle(0);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "cache.fakeip"), written);

  // A name after the write starts another round.
  store_->allocate_fake_ip("late.example");
  settle(1);
  clock_->advance(kSaveDelay);
  EXPECT_TRUE(eventually([&] { return saved_names() == 21; }));
}

TEST_F(FakeIpSaver, NeverWritesWithoutAStoreFile) {
  start(std::nullopt);
  for (int i = 0; i < 20; ++i) store_->allocate_fake_ip(fmt::format("n{}.example", i));
  settle(0);  // never woken, so never asleep on the clock
  clock_->advance(60s);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace kuvo_core
