/*
 * Proxy variables are looked up in a fixed order, and the first one that points at this machine is
 * returned as host and port, stripped of scheme, credentials and trailing slash.
 */
#include "core/src/engine_run/local_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace kuvocore::connect {
namespace {

// A map stands in for the environment, so the process's own variables cannot affect a row.
std::optional<std::string> local_proxy_of(const std::map<std::string, std::string>& variables) {
  return find_local_proxy([&variables](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

TEST(FindLocalProxy, OnlyProxiesOnThisMachine) {
  const struct {
    std::map<std::string, std::string> variables;
    std::optional<std::string> proxy;
  } cases[] = {
      {{{"https_proxy", "http://u:p@127.0.0.1:3128/"}}, "127.0.0.1:3128"},
      {{{"http_proxy", "proxy.example.net:8080"}}, std::nullopt},
      {{{"ALL_PROXY", "socks5://[::1]:1080"}}, "[::1]:1080"},
      {{{"HTTP_PROXY", "LocalHost:8118"}}, "LocalHost:8118"},
      {{{"all_proxy", "  127.8.9.1  "}}, "127.8.9.1"},
      {{{"http_proxy", "http://u@p@10.0.0.1:3128"}}, std::nullopt},
      {{{"https_proxy", "http://127.0.0.1:1/"}, {"ALL_PROXY", "socks5://localhost:2"}}, "127.0.0.1:1"},
      {{{"https_proxy", "http://far.example:1/"}, {"ALL_PROXY", "socks5://localhost:2"}}, "localhost:2"},
      // Not valid Unicode: skipped, the next variable counts.
      {{{"https_proxy", "http://127.0.0.1:1\xff"}, {"http_proxy", "[::1]:3"}}, "[::1]:3"},
      {{{"http_proxy", "http://[::ffff:127.0.0.1]:3"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // begin() needs a non-empty map. The map sorts capitals first, so a row with https_proxy and
    // ALL_PROXY is traced by the latter's value.
    SCOPED_TRACE(c.variables.empty() ? "" : c.variables.begin()->second);
    EXPECT_EQ(local_proxy_of(c.variables), c.proxy);
  }
}

}  // namespace
}  // namespace kuvocore::connect
