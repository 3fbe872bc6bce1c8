#pragma once
// One entry of the built-in services catalogue: a well-known online service that a
// user can route by name instead of listing its sites.
#include <string>
#include <vector>

namespace kuvo_catalogue {

struct Service {
  std::string key;                     // stable identifier, lower-case ASCII
  std::string title;                   // display name
  std::vector<std::string> aliases;    // further names a user may type, lower-case
  std::vector<std::string> domains;    // domain suffixes of the service
  std::vector<std::string> ip_cidrs;   // address ranges, CIDR text
  std::vector<std::string> rule_sets;  // rule set n is the file "geosite-" n ".srs"

  friend bool operator==(const Service&, const Service&) = default;
};

}  // namespace kuvo_catalogue
