/*
 * Tests the geo update without a network: a scripted server answers GETs from a table and records
 * each URL, while files go to a temporary directory. Most tests fill the table, age files with
 * put, run a download and then check the bytes, the log and the requests made. The recorded
 * requests matter as much as the files, since they show which sources were skipped. The last part
 * tests the parameter reader and the manifest parser directly.
 */
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/geo/geo_update.h"
#include "core/src/geo/manifest.h"
#include "core/src/geo/rule_set_download.h"
#include "core/src/tests/fixtures.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::geo {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStderr;

constexpr std::time_t kDay = 24 * 60 * 60;

// The length 4 is given explicitly to take exactly the header. The flags byte 0x80 marks the body
// as uncompressed, so any text can stand in for rule-set data without a zlib stream.
std::string payload(std::string_view body) { return std::string("SRS\x80", 4) + std::string(body); }

// Answers GETs from a table of URLs and keeps the order they were asked in.
struct ScriptedServer {
  std::map<std::string, std::string> bodies;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this server, so the server must outlive each
  // downloader that uses it.
  GeoGet get() {
    return [this](const std::string& url) -> std::expected<std::string, WebError> {
      asked.push_back(url);
      const auto found = bodies.find(url);
      // A URL missing from the table acts as a failed request, so a test scripts only the answers
      // it needs.
      if (found == bodies.end()) return std::unexpected(WebError{WebErrorKind::Status, "HTTP 404"});
      return found->second;
    };
  }

  // Publishes a matching manifest and files for one origin. Files with equal bytes share one
  // digest and so one URL.
  void manifest(const std::string& origin, const std::map<std::string, std::string>& files) {
    std::string members;
    for (const auto& [name, bytes] : files) {
      // Doubled braces are literal ones for fmt; the comma is left out before the first member.
      members += fmt::format(R"({}"{}":{{"sha256":"{}","size":{}}})", members.empty() ? "" : ",", name,
                             sha256_hex(bytes), bytes.size());
    }
    bodies[origin + "/api/geo/manifest.json"] = fmt::format(R"({{"version":1,"files":{{{}}}}})", members);
    for (const auto& [name, bytes] : files) bodies[origin + "/api/geo/h/" + sha256_hex(bytes)] = bytes;
  }
};

// The two mirror forms differ in shape, so a recorded URL shows both which mirror was asked and
// which repository was chosen.
GeoSources sources() {
  return {.origins = {"https://o1", "https://o2"},
          .mirror_forms = {"https://m1/{repo}/{file}", "https://m2/x/{repo}@set/{file}"},
          .geosite_repo = "site",
          .geoip_repo = "ip",
          .mirror_label = "mirrors"};
}

class GeoDownload : public ::testing::Test {
 protected:
  // Each call builds a new downloader, so a second call in the same test would fetch the manifest
  // again if it needed one.
  bool download(const std::vector<std::string>& names) {
    GeoDownloader downloader(sources(), server.get());
    return downloader.download_rule_sets(dir, names);
  }

  // A positive age dates the file in the past, a negative one in the future.
  void put(const std::string& name, const std::string& bytes, std::time_t age) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    const std::time_t when = std::time(nullptr) - age;
    const utimbuf times{when, when};
    ASSERT_EQ(::utime((dir / name).c_str(), &times), 0);
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::time_t mtime(const std::string& name) {
    struct stat status {};
    ::stat((dir / name).c_str(), &status);
    return status.st_mtime;
  }

  // Must stay above dir, whose initial value is built from it.
  kuvo_test::TempDir scratch{"kuvo-geo"};
  fs::path dir = scratch / "geo";  // made by the download
  ScriptedServer server;
};

TEST_F(GeoDownload, ByDigestThenFreshWithoutARequest) {
  // With the 4 header bytes the file has 3004 bytes, and 3004 / 1024 gives the 2 in the expected
  // log line.
  const std::string bytes = payload(std::string(3000, 'r'));
  server.manifest("https://o1", {{"geoip-ru.srs", bytes}});
  CapturedStderr log;
  EXPECT_TRUE(download({"geoip-ru.srs"}));
  log.restore();
  EXPECT_EQ(read("geoip-ru.srs"), bytes);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "geoip-ru.srs").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[geo] 🌍 Гео-данные обновлены: geoip-ru.srs (2 КБ, kuvo)"}));
  // One request for the manifest and one for the file by its digest.
  EXPECT_EQ(server.asked.size(), 2u);

  server.asked.clear();
  // The file was written a moment ago, so the second run ends at the freshness test.
  EXPECT_FALSE(download({"geoip-ru.srs"}));
  EXPECT_TRUE(server.asked.empty());
  EXPECT_FALSE(fs::exists(dir / "geoip-ru.srs.tmp"));
}

TEST_F(GeoDownload, FreshnessByModificationTime) {
  const std::string old_bytes = payload("old");
  const std::string new_bytes = payload("new");
  server.manifest("https://o1",
                  {{"geoip-a.srs", new_bytes}, {"geoip-b.srs", new_bytes}, {"geoip-c.srs", new_bytes}});
  put("geoip-a.srs", old_bytes, 6 * kDay);   // young: not compared with the manifest at all
  put("geoip-b.srs", old_bytes, -3 * kDay);  // dated in the future
  put("geoip-c.srs", old_bytes, 8 * kDay);   // old: fetched
  EXPECT_TRUE(download({"geoip-a.srs", "geoip-b.srs", "geoip-c.srs"}));
  EXPECT_EQ(read("geoip-a.srs"), old_bytes);
  EXPECT_EQ(read("geoip-b.srs"), old_bytes);
  EXPECT_EQ(read("geoip-c.srs"), new_bytes);
  // Only geoip-c.srs gets past the freshness test, so a single file request follows the manifest.
  EXPECT_EQ(server.asked, (std::vector<std::string>{"https://o1/api/geo/manifest.json",
                                                    "https://o1/api/geo/h/" + sha256_hex(new_bytes)}));
}

TEST_F(GeoDownload, AnUnchangedOldFileIsOnlyTouched) {
  const std::string bytes = payload("same");
  server.manifest("https://o1", {{"geoip-ru.srs", bytes}});
  put("geoip-ru.srs", bytes, 8 * kDay);
  // The result reports written files, and a new date alone does not count as one.
  EXPECT_FALSE(download({"geoip-ru.srs"}));
  EXPECT_EQ(server.asked, (std::vector<std::string>{"https://o1/api/geo/manifest.json"}));
  // The file was dated 8 days back; the 60 seconds leave room for a slow run.
  EXPECT_GE(mtime("geoip-ru.srs"), std::time(nullptr) - 60);
}

TEST_F(GeoDownload, AMismatchGoesToTheMirrorsInOrder) {
  const std::string listed = payload("listed");
  // Both names list the same bytes, so the one changed answer below spoils the digest download of
  // both.
  server.manifest("https://o1", {{"geoip-ru.srs", listed}, {"geosite-x.srs", listed}});
  // The server's file differs from its manifest; mirror 1 answers for geoip, and only
  // mirror 2 for geosite.
  server.bodies["https://o1/api/geo/h/" + sha256_hex(listed)] = payload("other");
  server.bodies["https://m1/ip/geoip-ru.srs"] = payload("mirror one");
  server.bodies["https://m2/x/site@set/geosite-x.srs"] = payload("mirror two");
  CapturedStderr log;
  EXPECT_TRUE(download({"geoip-ru.srs", "geosite-x.srs"}));
  log.restore();
  EXPECT_EQ(read("geoip-ru.srs"), payload("mirror one"));
  EXPECT_EQ(read("geosite-x.srs"), payload("mirror two"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[geo] ⚠️ geoip-ru.srs: файл с сервера не сошёлся с манифестом",
          "[geo] 🌍 Гео-данные обновлены: geoip-ru.srs (0 КБ, mirrors)",
          "[geo] ⚠️ geosite-x.srs: файл с сервера не сошёлся с "
          "манифестом",
          "[geo] 🌍 Гео-данные обновлены: geosite-x.srs (0 КБ, mirrors)",
      }));
  // Both files are handled by one downloader, which keeps the manifest after the first.
  EXPECT_EQ(std::ranges::count(server.asked, "https://o1/api/geo/manifest.json"), 1);
  // Mirror 1 is asked for the geosite file first and fails, which is why the bytes come from
  // mirror 2.
  EXPECT_EQ(std::ranges::count(server.asked, "https://m1/site/geosite-x.srs"), 1);
}

TEST_F(GeoDownload, MirrorFilesMustBeRuleSets) {
  // A mirror's body has no digest to match, but must pass the rule-set test.
  server.bodies["https://m1/ip/geoip-ru.srs"] = "<html>not found</html>";
  // The flags byte 0x04 falls within the reserved bits 0x7C, so the header is refused whatever
  // follows it.
  server.bodies["https://m2/x/ip@set/geoip-ru.srs"] = "SRS\x04garbage";
  // Nine days old, so the download is tried; when each source fails, the old file must remain.
  put("geoip-ru.srs", payload("kept"), 9 * kDay);
  CapturedStderr log;
  EXPECT_FALSE(download({"geoip-ru.srs"}));
  log.restore();
  EXPECT_EQ(read("geoip-ru.srs"), payload("kept"));
  // With no manifest there is no mismatch to report, and a refused mirror body is not logged.
  EXPECT_EQ(log.text(), "");
}

TEST_F(GeoDownload, WhichOriginServesTheManifest) {
  const CapturedStderr quiet;
  const std::string bytes = payload("b");
  // Origin 1 answers an object without `files`: origin 2 is asked, and serves by digest.
  server.bodies["https://o1/api/geo/manifest.json"] = R"({"version":1})";
  server.manifest("https://o2", {{"geoip-ru.srs", bytes}});
  EXPECT_TRUE(download({"geoip-ru.srs"}));
  EXPECT_EQ(server.asked.back(), "https://o2/api/geo/h/" + sha256_hex(bytes));

  // Origin 1 answers empty `files`: every file goes to the mirrors, origin 2 is not asked.
  fs::remove_all(dir);
  // Clears both the answers and the recorded requests, so the counts below start from nothing.
  server = {};
  // The spaces around the object are valid JSON, and the empty list still counts as a manifest.
  server.bodies["https://o1/api/geo/manifest.json"] = R"( {"files":{}} )";
  server.bodies["https://m1/ip/geoip-ru.srs"] = bytes;
  server.bodies["https://m1/site/geosite-a.srs"] = bytes;
  EXPECT_TRUE(download({"geoip-ru.srs", "geosite-a.srs"}));
  EXPECT_EQ(server.asked,
            (std::vector<std::string>{"https://o1/api/geo/manifest.json", "https://m1/ip/geoip-ru.srs",
                                      "https://m1/site/geosite-a.srs"}));

  // Neither answers: the manifest is asked once per context, then mirrors only.
  fs::remove_all(dir);
  server = {};
  // "bad name" fails the file-name test before any request, so it adds nothing to the counts.
  EXPECT_FALSE(download({"geoip-ru.srs", "geosite-a.srs", "bad name"}));
  EXPECT_EQ(std::ranges::count(server.asked, "https://o1/api/geo/manifest.json"), 1);
  EXPECT_EQ(std::ranges::count(server.asked, "https://o2/api/geo/manifest.json"), 1);
  // Two manifest requests plus two files at two mirrors each: 2 + 2 * 2 = 6.
  EXPECT_EQ(server.asked.size(), 6u);
}

TEST(GeoParamsReader, ListsOrNothing) {
  // The cases cover unknown keys, which are ignored, lists given by position, a missing key, and
  // the inputs that empty both lists: a repeated key, an item that is not a text and a value that
  // is not a list.
  const struct {
    const char* params;
    std::vector<std::string> services;
    std::vector<std::string> countries;
  } cases[] = {
      {R"({"services":["yt"],"countries":["cn"],"x":1})", {"yt"}, {"cn"}},
      {R"([["yt"],["cn"]])", {"yt"}, {"cn"}},
      {R"({"countries":["by"]})", {}, {"by"}},
      {"null", {}, {}},
      {R"({"services":["yt"],"services":["a"]})", {}, {}},
      {R"({"services":["yt",1],"countries":["cn"]})", {}, {}},
      {R"({"services":"yt","countries":["cn"]})", {}, {}},
  };
  for (const auto& c : cases) {
    const GeoParams read = read_geo_params(c.params);
    EXPECT_EQ(read.services, c.services) << c.params;
    EXPECT_EQ(read.countries, c.countries) << c.params;
  }
}

TEST_F(GeoDownload, AnUpdateRunsThreeGroupsWithAManifestEach) {
  // "Bad" is dropped for its capital letter and "zz" for having no country row. No source has an
  // answer, so nothing is written.
  EXPECT_FALSE(
      update_rule_sets({.services = {"yt", "Bad"}, .countries = {"cn", "zz"}}, dir, sources(), server.get()));
  // Each group has its own downloader, so the failed search for a manifest is repeated three
  // times.
  EXPECT_EQ(std::ranges::count(server.asked, "https://o1/api/geo/manifest.json"), 3);
  for (const char* file :
       {"geosite-category-ru.srs", "geoip-ru.srs", "geosite-yt.srs", "geoip-cn.srs", "geosite-cn.srs"}) {
    // Each file is asked for once at each of the two mirrors; "cn" alone accounts for two of the
    // files.
    EXPECT_EQ(
        std::ranges::count_if(server.asked, [&](const std::string& url) { return url.ends_with(file); }), 2)
        << file;
  }
  // Three groups ask two origins for a manifest and five files ask two mirrors: 6 + 10 = 16
  // requests.
  EXPECT_EQ(server.asked.size(), 3u * 2 + 5u * 2);

  // All fresh: nothing is asked at all.
  for (const char* file : {"geosite-category-ru.srs", "geoip-ru.srs"}) put(file, payload("x"), 0);
  server.asked.clear();
  // Empty parameters leave only the base group with names; the other two return before asking for
  // a manifest.
  EXPECT_FALSE(update_rule_sets({}, dir, sources(), server.get()));
  EXPECT_TRUE(server.asked.empty());
}

TEST(GeoManifest, EntriesThatSurvive) {
  // Upper case on purpose: the digest is accepted and must come out in lower case.
  const std::string digest(64, 'A');
  const auto manifest = parse_manifest(fmt::format(
      R"({{"files":{{"geoip-ru.srs":{{"sha256":"{0}","size":10}},"geoip-zero.srs":{{"sha256":"{0}","size":0}},)"
      R"("geoip-short.srs":{{"sha256":"abc","size":1}},"Bad.srs":{{"sha256":"{0}","size":1}},)"
      R"("geoip-neg.srs":{{"sha256":"{0}","size":-1}}}}}})",
      digest));
  ASSERT_TRUE(manifest);
  // Only geoip-ru.srs survives; the others fall to a zero size, a short digest, a capital letter
  // in the name and a negative size.
  ASSERT_EQ(manifest->size(), 1u);
  EXPECT_EQ(manifest->at("geoip-ru.srs").sha256, std::string(64, 'a'));
  EXPECT_EQ(manifest->at("geoip-ru.srs").size, 10u);
  EXPECT_FALSE(parse_manifest(R"({"files":[]})"));
  // A second JSON value after the first makes the whole body invalid, though the first alone would
  // pass.
  EXPECT_FALSE(parse_manifest(R"({"files":{}} {})"));
  EXPECT_FALSE(parse_manifest("[]"));
  // The well-known SHA-256 result for "abc" ties the function to the standard and not just to
  // itself.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kuvocore::geo
