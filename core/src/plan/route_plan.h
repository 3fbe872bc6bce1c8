#pragma once
// The routing part of a connect order: what the connect handler reads from the client's
// choices, and what the document generator and the connection reset consume.
#include <string>
#include <vector>

namespace kuvocore {

struct RoutePlan {
  std::vector<std::string> process_names;
  std::vector<std::string> process_paths;
  std::vector<std::string> app_dirs;
  std::vector<std::string> domains;
  std::vector<std::string> domain_suffixes;
  std::vector<std::string> ip_cidrs;
  std::vector<std::string> service_rule_sets;
  std::vector<std::string> countries;
  bool selected = false;  // clear: everything but the listed goes through the node
  bool all_ru = false;    // the domestic site preset is chosen

  friend bool operator==(const RoutePlan&, const RoutePlan&) = default;
};

}  // namespace kuvocore
