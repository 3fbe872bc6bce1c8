// Rule-set files built by the independent Python writer (tests/fixtures/srs_writer.py)
// are read here and matched as the writer intended.
#include "kuvo-net/router/srs_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kuvo-net/router/srs_matcher.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_net {
namespace {

namespace fs = std::filesystem;
using kuvo_common::parse_target_host;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs the Python writer once for the suite; the tests share its directory and parsed manifest
// through static members and only read them.
class WrittenFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<kuvo_test::TempDir>("kuvo-srs");
    // The script path is relative, so the test must run from the directory that holds
    // tests/fixtures. A non-zero exit status fails the suite setup.
    const std::string cmd = "/usr/bin/python3 tests/fixtures/srs_writer.py " + dir_->path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(*dir_ / "manifest.json");
    manifest_ = nlohmann::json::parse(in);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static inline std::unique_ptr<kuvo_test::TempDir> dir_;
  static inline nlohmann::json manifest_;
};

// Builds a flow from one manifest entry. "dest", "port" and "network" must be present, because
// operator[] on a const json does not check for a missing key; the other fields are set only when
// given. Any network other than "udp" becomes TCP.
FlowMeta flow_of(const nlohmann::json& f) {
  FlowMeta m{.destination = parse_target_host(f["dest"].get<std::string>())};
  m.port = f["port"].get<std::uint16_t>();
  m.network = f["network"] == "udp" ? Network::Udp : Network::Tcp;
  if (f.contains("sniffed")) m.sniffed_domain = f["sniffed"].get<std::string>();
  if (f.contains("query_type")) m.query_type = f["query_type"].get<std::uint16_t>();
  if (f.contains("source")) {
    const std::string s = f["source"];
    // Splits at the last colon so that an IPv6 address keeps its own: "fd00::1:5353" gives
    // "fd00::1" and 5353.
    const auto colon = s.rfind(':');
    m.source = kuvo_common::SocketAddr{*kuvo_common::IpAddr::parse(s.substr(0, colon)),
                                       static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1)))};
  }
  return m;
}

// One matching rule is enough, and an empty set matches nothing.
bool set_matches(const std::vector<RuleSetRule>& rules, const FlowMeta& flow) {
  for (const auto& r : rules) {
    if (rule_set_rule_matches(r, flow)) return true;
  }
  return false;
}

TEST_F(WrittenFiles, ReadAndMatchedAsWritten) {
  // Without a minimum size, an empty or cut-down manifest would let the loop pass having checked
  // little or nothing.
  ASSERT_GT(manifest_.size(), 30u);
  for (const auto& c : manifest_) {
    const std::string file = c["file"];
    SCOPED_TRACE(file);
    auto parsed = parse_rule_set(read_file(*dir_ / file));
    if (c.contains("error")) {
      ASSERT_FALSE(parsed);
      const std::string want = c["error"];
      EXPECT_EQ(parsed.error().kind(), kuvo_common::EngineErrorKind::Protocol);
      const std::string_view got = parsed.error().detail();
      // An expected text ending in ": " is a prefix: the reader must append some detail, whose
      // wording is left open.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
      } else {
        EXPECT_EQ(got, want);
      }
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().detail();
    if (c.contains("rules")) {
      EXPECT_EQ(parsed->size(), c["rules"].get<std::size_t>());
    }
    for (const auto& f : c["flows"]) {
      EXPECT_EQ(set_matches(*parsed, flow_of(f)), f["expect"].get<bool>()) << f.dump();
    }
  }
}

TEST_F(WrittenFiles, EveryTruncationIsAnError) {
  for (const char* file : {"domains-raw.srs", "domains-zlib.srs", "addresses.srs", "adguard.srs",
                           "skipped-and-kept.srs", "nest-32.srs", "logical.srs"}) {
    const auto bytes = read_file(*dir_ / file);
    ASSERT_TRUE(parse_rule_set(bytes)) << file;
    // Tries each proper prefix, from the empty file to one byte short. The whole file was parsed
    // first, so a failure here comes from the cut alone.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = parse_rule_set(std::span(bytes).first(n));
      ASSERT_FALSE(r) << file << " cut to " << n;
      EXPECT_TRUE(r.error().detail().starts_with("набор правил: ")) << r.error().detail();
    }
  }
}

TEST(SrsReader, Varints) {
  // Each byte carries seven bits, lowest group first, and its high bit announces another byte:
  // 0x80 0x01 is 0 + (1 << 7) = 128. An eleventh byte, a missing continuation and empty input must
  // give no value.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x80, 0x01}, 128},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::uint64_t{1} << 63},
      // Only the lowest bit of the tenth byte counts.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {{0x80}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SrsReader r(c.bytes);
    auto v = read_uvarint(r);
    // Must be an ASSERT: it ends the test on a mismatch, so *c.value below is read only when it is
    // set.
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.value);
    }
  }
}

}  // namespace
}  // namespace kuvo_net
