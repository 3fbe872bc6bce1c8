#pragma once
// The rules of a rule-set file in the binary SRS format, as the reader hands them out
// and the matcher tests them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kuvo-net/router/ipset.h"
#include "kuvo-net/router/name_trie.h"

namespace kuvo_net {

struct RuleSetRule;

struct SrsDefaultRule {
  std::optional<std::vector<std::uint16_t>> query_types;
  std::optional<std::vector<std::string>> networks;
  std::optional<NameTrie> domain;
  std::optional<std::vector<std::string>> keywords;
  std::optional<IpSet> source_addresses;
  std::optional<IpSet> destination_addresses;
  std::optional<std::vector<std::uint16_t>> ports;
  std::optional<std::vector<std::string>> package_names;
  std::optional<NameTrie> adguard;
  // Every item of the rule was of a kind this engine skips: such a rule matches
  // nothing (it would otherwise stand for conditions it cannot test and match all).
  bool only_skipped = false;
  bool invert = false;
};

struct SrsLogicalRule {
  bool all = true;  // all sub-rules must match; false: one must
  std::vector<RuleSetRule> rules;
  bool invert = false;
};

struct RuleSetRule {
  std::variant<SrsDefaultRule, SrsLogicalRule> rule;
};

struct RuleSet {
  std::string tag;
  std::vector<RuleSetRule> rules;
};

}  // namespace kuvo_net
