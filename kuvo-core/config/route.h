#pragma once
// The route section of the configuration document: route rules, rule-set sources and
// the match conditions that route rules and DNS rules share. Reading only: the texts
// (CIDRs, port ranges, regular expressions) are checked when the rules are compiled.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-core/config/listable.h"

namespace kuvo_core::config {

// The 19 conditions of a route rule or a DNS rule; they stand in the rule's own
// object. Every list is empty and every switch off when its key is missing.
struct RuleMatch {
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> ip_cidr;
  Listable<std::string> source_ip_cidr;
  bool ip_is_private = false;
  std::optional<std::uint8_t> ip_version;
  Listable<std::string> network;
  Listable<std::uint16_t> port;
  Listable<std::string> port_range;
  Listable<std::string> protocol;
  Listable<QueryType> query_type;
  Listable<std::string> package_name;
  Listable<std::string> process_name;
  Listable<std::string> process_path;
  Listable<std::string> process_path_regex;
  Listable<std::string> rule_set;  // tags of RuleSetSource entries
  bool invert = false;
  bool no_domain = false;

  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// One element of `route.rules`.
struct RouteRule {
  std::optional<std::string> outbound;  // tag of an outbound
  std::optional<std::string> action;
  std::vector<std::string> sniffer;  // kept; the engine does not act on it
  RuleMatch match;

  friend bool operator==(const RouteRule&, const RouteRule&) = default;
};

// One element of `route.rule_set`: a rule-set file that rules name by tag.
struct RuleSetSource {
  std::string type;
  std::string tag;
  std::string format;
  std::optional<std::filesystem::path> path;

  friend bool operator==(const RuleSetSource&, const RuleSetSource&) = default;
};

struct Route {
  std::vector<RouteRule> rules;      // in document order
  std::optional<std::string> final;  // tag of the outbound for flows no rule decides
  std::vector<RuleSetSource> rule_set;
  bool auto_detect_interface = false;                  // kept; the engine does not act on it
  std::optional<std::string> default_domain_resolver;  // kept; the engine does not act on it

  friend bool operator==(const Route&, const Route&) = default;
};

}  // namespace kuvo_core::config
