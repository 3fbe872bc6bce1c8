#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace kuvo_client {
namespace {

// The service's document sends its own service domains direct and its web domain
// through the node: so a connected tunnel reaches the account server direct and the
// site through the node only while the client's hosts fall under those names.
TEST(SettingsDomainsTest, AccountServerHostsAreServiceDomainsAndTheSiteIsTheWebDomain) {
  std::ifstream in(KUVO_SETTINGS_JSON);
  ASSERT_TRUE(in) << KUVO_SETTINGS_JSON;
  const auto settings = nlohmann::json::parse(in);
  const std::string domains[] = {settings.at("own_service_domain_1"), settings.at("own_service_domain_2")};
  for (const char* key : {"api_primary_host", "api_fallback_host"}) {
    const std::string host = settings.at(key);
    const bool covered = host.ends_with(domains[0]) || host.ends_with(domains[1]);
    EXPECT_TRUE(covered) << key << " " << host;
  }
  const std::string site = settings.at("website_base");
  const std::string prefix = "https://" + settings.at("own_web_domain").get<std::string>();
  ASSERT_TRUE(site.starts_with(prefix)) << site;
  const char after = site.size() > prefix.size() ? site[prefix.size()] : '/';
  EXPECT_TRUE(after == '/' || after == ':') << site;
}

}  // namespace
}  // namespace kuvo_client
