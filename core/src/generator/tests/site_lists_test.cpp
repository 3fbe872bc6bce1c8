#include "core/src/generator/site_lists.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/src/generator/json_string_array.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo/settings.h"

namespace kuvocore::generator {
namespace {

bool under_suffix(std::string_view name, std::string_view suffix) {
  return name == suffix.substr(1) || name.ends_with(suffix);
}

// A local suffix sends its names direct and to the local resolver in every mode;
// the operator's names must take their own rules instead, whatever the build sets.
TEST(SiteLists, OwnNamesEscapeTheLocalSuffixes) {
  std::vector<std::string_view> own = {OWN_WEB_DOMAIN};
  for (const auto suffix : OWN_SERVICE_DOMAINS) {
    ASSERT_TRUE(suffix.starts_with('.')) << suffix;
    own.push_back(suffix.substr(1));
  }
  for (const auto name : own) {
    EXPECT_NE(name, LOCAL_HOST);
    for (const auto local : LOCAL_SUFFIXES)
      EXPECT_FALSE(under_suffix(name, local)) << name << " under " << local;
  }
}

// The engine reads the remote DNS server as an IPv4 address; a production build that
// set a name or an IPv6 address here would write a document the engine refuses.
TEST(SiteLists, RemoteDnsServerIsAnIpv4Address) {
  EXPECT_TRUE(kuvo_common::IpAddr::parse_v4(kuvo::settings::remote_dns_server))
      << kuvo::settings::remote_dns_server;
}

TEST(SiteLists, HostListsHoldDistinctLowerCaseNames) {
  for (const auto& list : {std::vector<std::string_view>(DOMESTIC_HOSTS.begin(), DOMESTIC_HOSTS.end()),
                           std::vector<std::string_view>(DOH_HOSTS.begin(), DOH_HOSTS.end())}) {
    std::set<std::string_view> seen;
    for (const auto host : list) {
      EXPECT_TRUE(seen.insert(host).second) << "repeated: " << host;
      EXPECT_FALSE(host.starts_with('.') || host.ends_with('.')) << host;
      for (const char c : host) {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') << host;
      }
    }
  }
}

TEST(SiteLists, ListsBecomeJsonArraysInOrder) {
  EXPECT_EQ(json_string_array(LOCAL_SUFFIXES).dump(),
            R"([".local",".localhost",".localdomain",".internal",".lan",".home.arpa",".intranet",".test"])");
  EXPECT_EQ(json_string_array(DOMESTIC_TLDS).dump(), R"([".ru",".su",".xn--p1ai"])");
  EXPECT_EQ(json_string_array(std::vector<std::string>{}).dump(), "[]");
  EXPECT_EQ(json_string_array(std::vector<std::string>{"b", "a", "b"}).dump(), R"(["b","a","b"])");
}

}  // namespace
}  // namespace kuvocore::generator
