/*
 * Compiles the routing part of a config into the form the router works with. Rule-set files are
 * first read into a table by tag; compile_rule turns one rule's conditions into a kuvo_net::Rule
 * that shares the sets it names, and compile_route runs it over the route rules and adds the
 * actions. Failures are treated in two ways: an unusable rule-set source is skipped, while a bad
 * rule ends the compile with an error. A skipped source can therefore surface later, when a
 * compiled rule names its tag.
 */
#include "kuvo-core/build/route_compile.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "kuvo-common/io_error.h"
#include "kuvo-common/log.h"
#include "kuvo-net/router/domain.h"
#include "kuvo-net/router/ipset.h"
#include "kuvo-net/router/pathmatch.h"
#include "kuvo-net/router/srs_reader.h"

namespace kuvo_core {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

namespace {

constexpr kuvo_common::Logger kLog{"kuvo_core::build"};
constexpr std::string_view kDirectTag = "direct";

std::unexpected<EngineError> config_error(std::string text) {
  return std::unexpected(EngineError::config(std::move(text)));
}

EngineResult<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Opening a stream need not set errno. The caller clears it beforehand, so zero here means no
    // reason is known and the file is reported as not found.
    const int code = errno != 0 ? errno : ENOENT;
    return config_error(
        fmt::format("набор правил {}: {}", path.string(), kuvo_common::IoError::from_errno(code).text()));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return config_error(
        fmt::format("набор правил {}: {}", path.string(), kuvo_common::IoError::from_errno(EIO).text()));
  }
  return bytes;
}

}  // namespace

EngineResult<std::shared_ptr<const kuvo_net::RuleSet>> load_rule_set_source(
    const config::RuleSetSource& source) {
  // Without this reset, an errno left by some earlier call could be reported as the reason why
  // this file did not open.
  errno = 0;
  auto bytes = read_whole(*source.path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto rules = kuvo_net::parse_rule_set(*bytes);
  if (!rules) {
    return config_error(
        fmt::format("{}: {}", source.path->string(), kuvo_common::fmt_engine_error(rules.error())));
  }
  auto set = std::make_shared<kuvo_net::RuleSet>();
  set->tag = source.tag;
  set->rules = std::move(*rules);
  return set;
}

RuleSetTable load_rule_sets(const std::vector<config::RuleSetSource>& sources) {
  RuleSetTable table;
  for (const auto& source : sources) {
    if (source.type != "local") {
      kLog.warn("набор правил «{}»: поддерживается только local", source.tag);
      continue;
    }
    // A local source without a path is left out without a warning. The check must stay ahead of
    // load_rule_set_source, which dereferences the path.
    if (!source.path) continue;
    auto set = load_rule_set_source(source);
    if (!set) {
      kLog.warn("набор правил «{}» не прочитан: {}", source.tag, kuvo_common::fmt_engine_error(set.error()));
      continue;
    }
    // Reached only after a successful load, so a later source that fails leaves an earlier set
    // with the same tag in place.
    table.insert_or_assign(source.tag, std::move(*set));
  }
  return table;
}

EngineResult<kuvo_net::Rule> compile_rule(const config::RuleMatch& m, const RuleSetTable& rule_sets) {
  kuvo_net::Rule rule;
  // 1. Domain condition.
  if (!m.domain.empty() || !m.domain_suffix.empty() || !m.domain_keyword.empty()) {
    // The field stays unset when the rule has no domain conditions; compile_route takes its
    // presence as a reason to turn sniffing on.
    kuvo_net::DomainMatcher dm;
    for (const auto& d : m.domain.items()) kuvo_net::add_domain_name(dm, d);
    for (const auto& s : m.domain_suffix.items()) kuvo_net::add_domain_suffix(dm, s);
    for (const auto& k : m.domain_keyword.items()) kuvo_net::add_domain_keyword(dm, k);
    rule.domain = std::move(dm);
  }
  // 2, 3. Address sets.
  if (!m.ip_cidr.empty()) {
    kuvo_net::IpSet set;
    for (const auto& c : m.ip_cidr.items()) {
      // One bad subnet fails the whole rule; it is not narrowed to the entries that could be read.
      if (!kuvo_net::add_cidr(set, c)) return config_error(fmt::format("invalid subnet: {}", c));
    }
    rule.destination_addresses = kuvo_net::finish_ip_set(std::move(set));
  }
  if (!m.source_ip_cidr.empty()) {
    kuvo_net::IpSet set;
    for (const auto& c : m.source_ip_cidr.items()) {
      if (!kuvo_net::add_cidr(set, c)) return config_error(fmt::format("invalid source subnet: {}", c));
    }
    rule.source_addresses = kuvo_net::finish_ip_set(std::move(set));
  }
  // 4. Switches.
  rule.ip_version = m.ip_version;
  rule.private_destination = m.ip_is_private;
  rule.invert = m.invert;
  rule.no_domain = m.no_domain;
  // 5. Network.
  bool tcp = false, udp = false;
  for (const auto& n : m.network.items()) {
    if (n == "tcp") {
      tcp = true;
    } else if (n == "udp") {
      udp = true;
    } else {
      return config_error(fmt::format("unknown network: {}", n));
    }
  }
  // Equal flags mean no restriction: an empty list (false, false) and "tcp" with "udp" (true,
  // true) both give Any. Only a list that names a single network narrows the rule.
  rule.network = tcp == udp ? kuvo_net::NetworkMatch::Any
                 : tcp      ? kuvo_net::NetworkMatch::Tcp
                            : kuvo_net::NetworkMatch::Udp;
  // 6, 7. Ports.
  rule.ports.assign(m.port.items().begin(), m.port.items().end());
  for (const auto& text : m.port_range.items()) {
    auto range = kuvo_net::parse_port_range(text);
    if (!range) return config_error(fmt::format("invalid port range: {}", text));
    rule.port_ranges.push_back(*range);
  }
  // 8, 9. Protocols and query types.
  rule.protocols.assign(m.protocol.items().begin(), m.protocol.items().end());
  for (const auto& q : m.query_type.items()) {
    // A query type without a code is left out and the rule still compiles, unlike an unknown
    // network or a bad port range.
    if (auto code = config::query_type_code(q)) rule.query_types.push_back(*code);
  }
  // 10. Packages and processes.
  if (!m.package_name.empty()) {
    kuvo_net::NameSet names;
    for (const auto& p : m.package_name.items()) kuvo_net::insert_name(names, p);
    rule.package_names = std::move(names);
  }
  rule.process_names.assign(m.process_name.items().begin(), m.process_name.items().end());
  rule.process_paths.assign(m.process_path.items().begin(), m.process_path.items().end());
  // 11. Path patterns.
  if (!m.process_path_regex.empty()) {
    std::vector<kuvo_net::PathRegexMatcher> matchers;
    for (const auto& pattern : m.process_path_regex.items()) {
      auto matcher = kuvo_net::PathRegexMatcher::compile(pattern);
      if (!matcher) return std::unexpected(std::move(matcher.error()));
      matchers.push_back(std::move(*matcher));
    }
    rule.path_expressions = std::move(matchers);
  }
  // 12. Rule sets.
  for (const auto& tag : m.rule_set.items()) {
    auto it = rule_sets.find(tag);
    if (it == rule_sets.end()) return config_error(fmt::format("referenced rule set is missing: {}", tag));
    // Copies the shared pointer, so the rule keeps the set alive after the table is gone.
    rule.rule_sets.push_back(it->second);
  }
  return rule;
}

EngineResult<CompiledRoute> compile_route(const config::Route& route, const RuleSetTable& rule_sets,
                                          const std::unordered_map<std::string, std::size_t>& positions) {
  CompiledRoute out;
  for (const auto& rr : route.rules) {
    const std::string_view action = rr.action ? std::string_view(*rr.action) : std::string_view("route");
    // A sniff rule only sets the switch. Its conditions are not compiled, so a bad subnet in it
    // raises no error.
    if (action == "sniff") {
      out.sniffing = true;
      continue;
    }
    // Compiled before the action is looked at: a "resolve" rule or one without an outbound adds no
    // entry, yet its bad conditions still fail the build and its domain or rule-set conditions
    // still turn sniffing on.
    auto rule = compile_rule(rr.match, rule_sets);
    if (!rule) return std::unexpected(std::move(rule.error()));
    if (rule->domain || !rule->rule_sets.empty()) out.sniffing = true;
    if (action == "reject" || action == "block") {
      out.router.entries.push_back(
          {std::move(*rule), kuvo_net::RouteAction{kuvo_net::RouteAction::Reject, 0}});
    } else if (action == "hijack-dns") {
      out.router.entries.push_back(
          {std::move(*rule), kuvo_net::RouteAction{kuvo_net::RouteAction::HijackDns, 0}});
    } else if (action == "resolve" || !rr.outbound) {
      continue;
    } else {
      // Any action name not handled above ends up here as long as the rule has an outbound, and is
      // treated as "route".
      auto it = positions.find(*rr.outbound);
      if (it == positions.end()) {
        return config_error(fmt::format("правило ведёт в аутбаунд «{}», которого нет", *rr.outbound));
      }
      // The entry stores a position, not a tag, so the handler list must keep the order that
      // `positions` was made from.
      out.router.entries.push_back(
          {std::move(*rule), kuvo_net::RouteAction{kuvo_net::RouteAction::Route, it->second}});
    }
  }
  const std::string final_tag = route.final.value_or(std::string(kDirectTag));
  auto it = positions.find(final_tag);
  if (it == positions.end()) return config_error(fmt::format("итоговый аутбаунд «{}» не найден", final_tag));
  out.router.final_action = kuvo_net::RouteAction{kuvo_net::RouteAction::Route, it->second};
  return out;
}

}  // namespace kuvo_core
