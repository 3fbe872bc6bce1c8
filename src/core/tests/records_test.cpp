/*
 * Pins down how account, routing and country records are read from bytes, written back as text and
 * kept on disk. The reader tests push tables of byte strings through one shared helper, which
 * expects either an equal record or an error. The writer tests compare whole output strings, so
 * key order, indentation and number format all count. The file tests point APPDATA at a temporary
 * folder, plant a file there and then load it, so that the handling of damaged or outdated content
 * shows in what is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "src/core/records/account.h"
#include "src/core/records/country.h"
#include "src/core/records/load_records.h"
#include "src/core/records/routing.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempFolder;

// Other fields keep their defaults, so comparing whole records also catches a reader that fills in
// something the input did not give.
Account with_code(std::string code) {
  Account account;
  account.code = std::move(code);
  return account;
}

// The id is the one argument without a default: a country without an id is unreadable, as the
// account cases show, while a missing name is not an error.
Country country(std::int64_t id, std::string name = "") {
  Country out;
  out.id = id;
  out.name = std::move(name);
  return out;
}

// Reads each case's bytes: the record it names, or unreadable when it names none.
template <typename Record, typename Case, std::size_t N, typename Reader>
void expect_reads(const Case (&cases)[N], Reader read) {
  // The caller has to name Record, which occurs in no parameter; the case type is an unnamed local
  // struct and the array length N is deduced with it.
  for (const Case& c : cases) {
    // All cases fail on the same source line, so the trace puts the input bytes into the failure
    // message.
    SCOPED_TRACE(c.bytes);
    const std::expected<Record, RecordError> record = read(c.bytes);
    if (!c.record) {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    // Stops before the dereference below, which is undefined on an expected without a value. The
    // return leaves this helper, so the rest of the table is skipped after such a failure.
    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(*record, *c.record);
  }
}

// An object may leave out keys, and an array fills fields by position and may stop early:
// ["1","d"] sets code and device_id. Seven items are too many for the six fields. A repeated key
// makes the input unreadable at any depth tried here, even inside translations, and so does text
// after the closing brace.
TEST(AccountReader, BytesToRecordOrUnreadable) {
  // Expected from both the object form and the array form of the country, where [-7,"Латвия"]
  // gives the id first and the name second.
  Account located = with_code("1");
  located.selected_country = country(-7, "Латвия");
  Account ordered = with_code("1");
  ordered.device_id = "d";
  Account scaled;
  // Compared exactly, so the decimal text must parse to the very float this literal gives.
  scaled.window_scale = 1.1055119f;
  const struct {
    std::string_view bytes;
    std::optional<Account> record;  // none: unreadable
  } cases[] = {
      {R"({"code":"123"})", with_code("123")},
      {"\xEF\xBB\xBF \t\r\n{\"code\":\"123\"} \n", with_code("123")},
      {R"({"code":"1","theme":{"dark":true}})", with_code("1")},  // unknown key skipped
      {R"({"code":"1","selected_country":null})", with_code("1")},
      {R"({"code":"1","selected_country":{"id":-7,"name":"Латвия"}})", located},
      {R"({"code":"1","selected_country":[-7,"Латвия"]})", located},
      {R"(["1","d"])", ordered},  // array form, trailing fields left out
      {"[]", Account{}},
      {R"({"window_scale":1.1055119})", scaled},
      {R"({"window_scale":null})", Account{}},
      {R"({"code":"1","code":"2"})", std::nullopt},
      {R"({"code":123})", std::nullopt},
      {R"({"code":"1","selected_country":{"name":"x"}})", std::nullopt},  // no id
      {R"({"selected_country":{"id":1.5}})", std::nullopt},
      {R"({"selected_country":{"id":1,"id":2}})", std::nullopt},
      {R"({"selected_country":"x"})", std::nullopt},
      {R"({"selected_country":{"id":1,"translations":{"en":{"a":"b","a":"c"}}}})", std::nullopt},
      {R"({"selected_country":{"id":1,"translations":{"en":{"a":1}}}})", std::nullopt},
      {R"({"window_scale":"1.5"})", std::nullopt},
      {R"(["1","d","ru","en",null,1,7])", std::nullopt},
      {R"({"code":"1"} x)", std::nullopt},
      {R"({"code":"1"}{})", std::nullopt},
      {"\"text\"", std::nullopt},
      {"", std::nullopt},
  };
  expect_reads<Account>(cases, read_account);
}

// Nested apps are stricter than the record around them: ["selected"] may stop after one field, but
// an app array needs exactly two items, so ["x"] and ["x","/x","more"] both fail. A null is
// accepted for sites_selected, which may be unset, and refused for sites, which may not.
TEST(RoutingReader, BytesToRecordOrUnreadable) {
  RoutingData full;
  full.mode = "selected";
  // The input gives the first app as an object and the second as an array; both must end up in one
  // list, in order.
  full.apps = {{"Браузер", "/usr/bin/b"}, {"x", "/x"}};
  full.sites = {"preset:all_ru", "xn--e1afmkfd.xn--p1ai"};
  full.sites_selected = std::vector<std::string>{"country:lv"};
  full.all_ru_everywhere = true;
  RoutingData selected_only;
  selected_only.mode = "selected";
  const struct {
    std::string_view bytes;
    std::optional<RoutingData> record;
  } cases[] = {
      {"[]", RoutingData{}},  // every member's default: both flags false
      {"\xEF\xBB\xBF{}", RoutingData{}},
      {R"({"mode":"selected","apps":[{"name":"Браузер","exe_path":"/usr/bin/b"},["x","/x"]],)"
       R"("sites":["preset:all_ru","xn--e1afmkfd.xn--p1ai"],"sites_selected":["country:lv"],)"
       R"("all_ru_everywhere":true,"all_ru_selected":false,"extra":[1]})",
       full},
      {R"(["selected"])", selected_only},
      {R"({"sites_selected":null})", RoutingData{}},
      {R"({"apps":[{"name":"x"}]})", std::nullopt},  // a RoutingApp without exe_path
      {R"({"apps":[["x"]]})", std::nullopt},
      {R"({"apps":[{"exe_path":"/x"}]})", std::nullopt},
      {R"({"apps":[{"name":"x","exe_path":"/x","name":"y"}]})", std::nullopt},
      {R"({"apps":[["x","/x","more"]]})", std::nullopt},
      {R"({"apps":{}})", std::nullopt},
      {R"({"sites":[1]})", std::nullopt},
      {R"({"sites":null})", std::nullopt},
      {R"({"all_ru_selected":1})", std::nullopt},
      {R"({"mode":"a","mode":"b"})", std::nullopt},
      {"{} ]", std::nullopt},
      {"null", std::nullopt},
  };
  expect_reads<RoutingData>(cases, read_routing);
}

// The text is indented by two spaces, ends without a newline, keeps Cyrillic as it is and escapes
// quotes.
TEST(RecordWriters, RoutingIsByteExact) {
  // The default routing is not RoutingData{}: it has all_ru_everywhere set, where the plain record
  // has it false. Its unset sites_selected leaves no key at all.
  EXPECT_EQ(
      routing_text(default_routing()),
      "{\n  \"mode\": \"everywhere\",\n  \"apps\": [],\n  \"sites\": [],\n  \"all_ru_everywhere\": true,\n"
      "  \"all_ru_selected\": false\n}");
  RoutingData routing;
  routing.mode = "selected";
  routing.apps = {{"Браузер \"b\"", "/b"}};
  routing.sites = {"a.ru"};
  // Set but empty, which differs from unset: it is written as [] and so survives a reload.
  routing.sites_selected = std::vector<std::string>{};
  EXPECT_EQ(routing_text(routing),
            "{\n  \"mode\": \"selected\",\n  \"apps\": [\n    {\n      \"name\": \"Браузер \\\"b\\\"\",\n"
            "      \"exe_path\": \"/b\"\n    }\n  ],\n  \"sites\": [\n    \"a.ru\"\n  ],\n  "
            "\"sites_selected\": [],\n"
            "  \"all_ru_everywhere\": false,\n  \"all_ru_selected\": false\n}");
}

TEST(RecordWriters, AccountIsByteExact) {
  Account account = with_code("1234");
  account.device_id = "dev";
  account.language = "ru";
  // This id is 2^53 + 1, which a double cannot hold; a detour through floating point would write
  // 9007199254740992.
  account.selected_country = country(9007199254740993, "Москва");
  // Languages and keys are given out of order and must come out sorted, en before zh and a before
  // b. The empty en map stays as {}.
  account.selected_country->translations = CountryTranslations{{"zh", {{"b", "2"}, {"a", "1"}}}, {"en", {}}};
  account.window_scale = 1.1055119f;
  EXPECT_EQ(
      account_text(account),
      "{\n  \"code\": \"1234\",\n  \"device_id\": \"dev\",\n  \"billing_country\": \"\",\n  \"language\": "
      "\"ru\",\n"
      "  \"selected_country\": {\n    \"id\": 9007199254740993,\n    \"name\": \"Москва\",\n    \"city\": "
      "\"\",\n"
      "    \"icon\": \"\",\n    \"icon_url\": \"\",\n    \"is_premium\": false,\n    \"name_en\": \"\",\n"
      "    \"city_en\": \"\",\n    \"name_zh\": \"\",\n    \"city_zh\": \"\",\n    \"translations\": {\n"
      "      \"en\": {},\n      \"zh\": {\n        \"a\": \"1\",\n        \"b\": \"2\"\n      }\n    }\n  "
      "},\n"
      "  \"window_scale\": 1.1055119\n}");
  // The round trip must lose nothing, including the large id and the float, which its short
  // decimal form has to restore exactly.
  const auto back = read_account(account_text(account));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, account);

  // JSON has no NaN or infinity, so both become null, which the reader takes as no scale. A whole
  // number keeps its fraction, 1.0 rather than 1.
  const struct {
    float scale;
    std::string_view written;
  } scales[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  // Checking the end of the text is enough because window_scale is the last key; the doubled brace
  // in the format gives one closing brace.
  for (const auto& s : scales) {
    Account scaled;
    scaled.window_scale = s.scale;
    EXPECT_TRUE(account_text(scaled).ends_with(fmt::format("\"window_scale\": {}\n}}", s.written)))
        << s.written;
  }
  // An unset country or scale leaves its key out, unlike a scale that is set but not finite.
  EXPECT_EQ(
      account_text(Account{}),
      "{\n  \"code\": \"\",\n  \"device_id\": \"\",\n  \"billing_country\": \"\",\n  \"language\": \"\"\n}");
}

// Unlike the account file, this one has no whitespace and sorts a country's keys alphabetically.
// Missing translations are written as null.
TEST(RecordWriters, CountriesFileIsCompactAndSorted) {
  // The id is above 2147483647, the largest signed 32-bit value, so a narrower integer on the way
  // would spoil it.
  Country plain = country(3000000000, "Рига");
  plain.is_premium = true;
  Country translated = country(-1);
  translated.translations = CountryTranslations{{"zh", {{"z", "1"}, {"a", "2"}}}, {"de", {{"k", "v"}}}};
  // Only keys are sorted: the countries keep the order they were passed in, 3000000000 before -1.
  EXPECT_EQ(
      countries_file_text({plain, translated}),
      R"([{"city":"","city_en":"","city_zh":"","icon":"","icon_url":"","id":3000000000,"is_premium":true,)"
      R"("name":"Рига","name_en":"","name_zh":"","translations":null},)"
      R"({"city":"","city_en":"","city_zh":"","icon":"","icon_url":"","id":-1,"is_premium":false,)"
      R"("name":"","name_en":"","name_zh":"","translations":{"de":{"k":"v"},"zh":{"a":"2","z":"1"}}}])");
  EXPECT_EQ(countries_file_text({}), "[]");
}

// Unknown keys are gone after the next write; forget_account keeps the device id.
TEST(RecordFiles, ReadWriteForget) {
  TempFolder folder;
  ScopedEnvironment env({{"APPDATA", folder.path().native()}});
  std::filesystem::create_directories(account_path().parent_path());
  // The integer 2 comes back as 2.0 after the write, and the country given here must be gone.
  testing::write_file(account_path(), R"({"code":"1","device_id":"d","theme":"dark","window_scale":2,)"
                                      R"("selected_country":{"id":5}})");
  Account account = load_account_file();
  // Writes the file as well as changing the record. Besides the device id, the window scale
  // survives.
  forget_account(account);
  EXPECT_EQ(
      read_file(account_path()),
      "{\n  \"code\": \"\",\n  \"device_id\": \"d\",\n  \"billing_country\": \"\",\n  \"language\": \"\",\n"
      "  \"window_scale\": 2.0\n}");
  EXPECT_EQ(invite_marker_path(), folder.path() / "Kuvo Connect/invite_link_applied");
}

// An unreadable file is kept as ….json.bad, owner-only, before anything replaces it.
TEST(RecordFiles, UnreadableFilesAreKeptAside) {
  TempFolder folder;
  ScopedEnvironment env({{"APPDATA", folder.path().native()}, {"KUVO_LOG", ""}});
  std::filesystem::create_directories(account_path().parent_path());
  // Two kinds of damage: a repeated key in otherwise well-formed JSON, and text that is no JSON at
  // all. Both are set aside the same way.
  testing::write_file(account_path(), R"({"code":"1","code":"2"})");
  testing::write_file(routing_path(), "{broken");
  // The caller gets a default account rather than an error, so the copy beside the file is what
  // tells of the damage.
  EXPECT_EQ(load_account_file(), Account{});
  EXPECT_EQ(read_file(folder.path() / "Kuvo Connect/account.json.bad"), R"({"code":"1","code":"2"})");
  EXPECT_EQ(read_file(account_path()), R"({"code":"1","code":"2"})");  // replaced only by the next write
  struct stat status {};
  ASSERT_EQ(::stat((folder.path() / "Kuvo Connect/account.json.bad").c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Routing goes further than the account: once the copy is made, the load itself replaces the
  // broken file with the defaults.
  EXPECT_EQ(load_routing_file(), default_routing());
  EXPECT_EQ(read_file(folder.path() / "Kuvo Connect/routing.json.bad"), "{broken");
  EXPECT_EQ(read_file(routing_path()), routing_text(default_routing()));

  std::filesystem::remove(routing_path());
  EXPECT_EQ(load_routing_file(), default_routing());  // absent: written at once
  EXPECT_EQ(read_file(routing_path()), routing_text(default_routing()));
}

}  // namespace
}  // namespace kuvo_client
