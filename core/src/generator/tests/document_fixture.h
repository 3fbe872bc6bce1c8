#pragma once
// Shared pieces of the document tests: a temporary data folder, the outbounds the link
// reader makes, and the document of a plan.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/generator/document.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::generator::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A data folder for one test.
class TempDir : public kuvo_test::TempDir {
 public:
  TempDir() : kuvo_test::TempDir("kuvo-generator") {}

  // An empty rule-set file in the data folder's "geo".
  void add_rule_set(std::string_view file_name) const {
    fs::create_directories(path() / "geo");
    std::ofstream(path() / "geo" / file_name) << "SRS";
  }
};

inline json hysteria2_node(std::string server = "node.example.net") {
  return {{"type", "hysteria2"},
          {"tag", "proxy"},
          {"server", std::move(server)},
          {"server_port", 443},
          {"password", "pw"}};
}

inline json naive_node(json udp_over_tcp = nullptr) {
  json node = {{"type", "naive"}, {"tag", "proxy"}, {"server", "node.example.net"}, {"server_port", 443}};
  if (!udp_over_tcp.is_null()) node["udp_over_tcp"] = std::move(udp_over_tcp);
  return node;
}

inline json document_of(const json& outbound, const RoutePlan& plan,
                        const fs::path& data_dir = "/nonexistent", std::string_view resolver = "") {
  return engine_document(outbound, plan,
                         RunValues{"secret", 9787, resolver, "/data/vpn_config.json", data_dir, "error"});
}

// The route rules after the fixed frame (the public DNS-over-HTTPS hosts are its last).
inline json rules_after_frame(const json& document) {
  const json& rules = document["route"]["rules"];
  json tail = json::array();
  bool past = false;
  for (const auto& rule : rules) {
    if (past) tail.push_back(rule);
    past = past || (rule.contains("domain") && rule["domain"].size() == 20);
  }
  return tail;
}

}  // namespace kuvocore::generator::testing
