/*
 * Checks the saved country keys: when they are fetched, how a reply is merged, what is written to
 * disk, and how a key is opened. A KeysRig joins a controller, a fake account server and a queue
 * loop; its refresh() starts a request, lets the result come back through the loop and counts what
 * the server saw. The wall clock stands at kNow, so the ages in the tests are exact to the second.
 * The tests of the file form, key names and sealed keys call the functions directly, without a
 * rig.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/core/keys/open_key.h"
#include "src/core/keys/refresh_country_keys.h"
#include "src/core/tests/fake_transport.h"
#include "src/core/tests/queue_loop.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::ok;
using testing::QueueLoop;
using testing::TempFolder;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kHost = "api.primary.example";

struct KeysController {
  // The callback captures this, so the object must stay at its address. The log is declared after
  // keys and is built later, so the cache may call back only once construction is done.
  KeysController(CountryKeys record, std::filesystem::path file, const Clock& clock)
      : keys(std::move(record), std::move(file), clock,
             [this](std::string_view line) { log.emplace_back(line); }) {}
  CountryKeysCache keys;
  RequestTable<KeysController> table;
  std::vector<std::string> log;
  CountryKeysCache& country_keys() { return keys; }
  RequestTable<KeysController>& request_table() { return table; }
};

// A controller with the given record, an account server that counts GET /api/keys, and
// the loop its results come back on.
struct KeysRig {
  // The order of the members matters: state uses the folder and the clock, and api is given state
  // and transport, so each must be built before its users and destroyed after them.
  TempFolder folder;
  ManualClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  OriginState state{[this] { return folder.path() / "backend.json"; }, clock};
  std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>(
      ApiOrigins{{std::string(kHost), "127.0.0.2"}, {"api.fallback.example", "127.0.0.3"}}, state,
      [this](std::shared_ptr<ResolverCache>) { return transport; }, [](std::string_view) {});
  QueueLoop loop;
  std::shared_ptr<KeysController> controller;

  explicit KeysRig(CountryKeys record = {}) {
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    controller = std::make_shared<KeysController>(std::move(record), file(), clock);
    ControllerSlot<KeysController>::install(controller);
    // The last outcome repeats, so this reply serves any number of refreshes until a test replaces
    // it.
    transport->answer(std::string(kHost), {ok(R"({"keys":{"1":"kv1.a"},"refresh_s":3600})")});
  }
  // The slot outlives the rig, and a test may build several rigs in turn, so each one empties it.
  ~KeysRig() { ControllerSlot<KeysController>::clear(); }
  std::filesystem::path file() const { return folder.path() / "country_keys.json"; }

  // Refreshes and lets a started request finish: the number of keys requests it made.
  std::size_t refresh(bool force, std::string account = "1234567812345678") {
    const std::size_t before = transport->requests().size();
    refresh_country_keys(*controller, loop, api, account, "dev", force);
    // An entry in the table means that a request was started. Without one there is no result to
    // wait for, so the loop is not run.
    if (controller->table.size() > 0) {
      EXPECT_TRUE(loop.run(1));
    }
    return transport->requests().size() - before;
  }
};

TEST(CountryKeysTest, DueCheckAndBackOff) {
  struct Case {
    const char* name;
    std::uint64_t fetched_ago;
    std::uint64_t attempt_ago;
    bool force;
    std::size_t requests;
  } cases[] = {
      {"fresh for a day less a second", 86'399, 100'000, true, 0},
      {"a day old", 86'400, 100'000, false, 1},
      {"attempt 599 s ago", 100'000, 599, false, 0},
      {"attempt 599 s ago, forced", 100'000, 599, true, 1},
      {"attempt 600 s ago", 100'000, 600, false, 1},
      {"attempt 600 s ago, forced", 100'000, 600, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record names no refresh time (0), and a day applies: keys fetched at 1,699,913,601 hold
    // until 1,700,000,001, one second past kNow, while those fetched a second earlier are due.
    // Forcing skips only the 600 s wait after an attempt.
    KeysRig rig(CountryKeys{{}, kNow - c.fetched_ago, 0, kNow - c.attempt_ago});
    EXPECT_EQ(rig.refresh(c.force), c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(rig.controller->keys.record().attempt_at, kNow);
    }
  }
  KeysRig no_account;
  EXPECT_EQ(no_account.refresh(true, ""), 0u);
}

TEST(CountryKeysTest, AReplyIsMergedTrimmedAndSaved) {
  KeysRig rig(CountryKeys{{{"12", "old"}, {"5", "kept"}}, 0, 0, 0});
  // Of these, 12 and +12 are usable names with a key; 7 has only blanks, and the other names are
  // no numbers. Country 5 is not in the reply and stays.
  rig.transport->answer(
      std::string(kHost),
      {ok(R"({"keys":{"12":"  kv1.new \n","abc":"x","+":"x","":"x","+12":"plus","7":"  "}})")});
  ASSERT_EQ(rig.refresh(false), 1u);
  const CountryKeys& record = rig.controller->keys.record();
  EXPECT_EQ(record.keys,
            (std::map<std::string, std::string>{{"12", "kv1.new"}, {"+12", "plus"}, {"5", "kept"}}));
  EXPECT_EQ(record.fetched_at, kNow);
  EXPECT_EQ(record.refresh_s, 86'400u);  // the server named none
  EXPECT_EQ(load_country_keys(rig.file()), record);
  // Counts the keys taken from the reply, 12 and +12, but not the kept 5.
  EXPECT_EQ(rig.controller->log.back(), "ключи стран: сохранено 2");
  EXPECT_EQ(rig.controller->keys.saved_key(12), "kv1.new");
  struct stat info {};
  ASSERT_EQ(::stat(rig.file().c_str(), &info), 0);
  // The mask leaves the permission bits: only the owner may read and write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CountryKeysTest, FailuresAndEmptyRepliesChangeNothing) {
  KeysRig rig(CountryKeys{{{"1", "a"}}, 0, 0, 0});
  rig.transport->answer(std::string(kHost), {ok("", 500), ok(R"({"keys":{"x":"y"}})")});
  // Forcing steps over the wait after an attempt, so two refreshes can follow each other with the
  // clock standing still.
  ASSERT_EQ(rig.refresh(true), 1u);
  EXPECT_EQ(rig.controller->log.back(), "ключи стран: не сейчас (HTTP 500)");
  ASSERT_EQ(rig.refresh(true), 1u);
  EXPECT_EQ(rig.controller->log.back(), "ключи стран: у сервера для этого устройства пока нет");
  // Still 0, so neither reply starts a day of freshness.
  EXPECT_EQ(rig.controller->keys.record().fetched_at, 0u);
  EXPECT_FALSE(std::filesystem::exists(rig.file()));
}

TEST(CountryKeysTest, StoreWritesOnlyChangesAndClearDeletesTheFile) {
  KeysRig rig;
  auto& keys = rig.controller->keys;
  keys.store_country_key(0, "kv1.x");
  keys.store_country_key(3, "   ");
  EXPECT_FALSE(std::filesystem::exists(rig.file()));
  keys.store_country_key(3, " kv1.x ");
  ASSERT_TRUE(std::filesystem::exists(rig.file()));
  // With the file removed, its return shows a write and its absence shows none.
  std::filesystem::remove(rig.file());
  keys.store_country_key(3, "kv1.x");  // the same key: no write
  EXPECT_FALSE(std::filesystem::exists(rig.file()));
  keys.store_country_key(3, "kv1.y");
  EXPECT_EQ(load_country_keys(rig.file()).keys, (std::map<std::string, std::string>{{"3", "kv1.y"}}));
  keys.clear();
  EXPECT_FALSE(std::filesystem::exists(rig.file()));
  EXPECT_EQ(keys.record(), CountryKeys{});
}

TEST(CountryKeysTest, FileForm) {
  const CountryKeys record{{{"1", "kv1.a"}}, 5, 6, 7};
  EXPECT_EQ(country_keys_text(record),
            "{\n  \"keys\": {\n    \"1\": \"kv1.a\"\n  },\n  \"fetched_at\": 5,\n  \"refresh_s\": 6,\n"
            "  \"attempt_at\": 7\n}");
  EXPECT_EQ(read_country_keys("\xEF\xBB\xBF" + country_keys_text(record)), record);
  EXPECT_EQ(read_country_keys(R"({"keys":{"9":"k"}})"), (CountryKeys{{{"9", "k"}}, 0, 0, 0}));
  // One bad field empties the whole record: a repeated name, a negative time, a key that is not
  // text, null for the object, cut-off text, or an array instead of an object.
  for (const std::string bad : {R"({"keys":{},"keys":{}})", R"({"fetched_at":-1})", R"({"keys":{"1":1}})",
                                R"({"keys":null})", "{", R"([{}, 1, 2, 3])"})
    EXPECT_EQ(read_country_keys(bad), CountryKeys{}) << bad;
}

TEST(CountryKeysTest, KeyNamesThatCount) {
  // Names must fit a signed 64-bit number, may have one sign and need a digit; 9223372036854775808
  // in the list below is one too large.
  for (const std::string name : {"12", "+12", "-3", "0", "9223372036854775807", "-9223372036854775808"})
    EXPECT_TRUE(usable_key_name(name)) << name;
  for (const std::string name : {"", "+", "-", "abc", "1a", "+-1", " 1", "9223372036854775808", "1.0"})
    EXPECT_FALSE(usable_key_name(name)) << name;
}

TEST(CountryKeysTest, OpeningAKey) {
  const std::string link = "vless://u@node.example:443#Берлин";
  const std::string sealed = kuvo_common::seal_envelope(link);
  ASSERT_TRUE(sealed.starts_with("kv1."));
  EXPECT_EQ(open_connection_key(" \n" + sealed + "\t"), link);
  EXPECT_EQ(open_connection_key("  vless://plain "), "  vless://plain ");  // untrimmed
  std::string damaged = sealed;
  // Swaps the last character for a different one whatever it was, so the copy surely differs.
  damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {damaged, sealed + "=", std::string("kv1."), std::string("kv1.AAAA")}) {
    const auto opened = open_connection_key(bad);
    // The error may be read only when there is no value, so this has to stop the test first.
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error().text(), "ключ повреждён");
  }
}

}  // namespace
}  // namespace kuvo_client
