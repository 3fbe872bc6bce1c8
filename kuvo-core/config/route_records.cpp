// Readers of the route section, its rules and the shared rule conditions.
#include "kuvo-core/config/reader.h"

namespace kuvo_core::config::reading {

namespace {

// A condition needs a row here as well as a member in RuleMatch: read_entry skips a key without a
// row and reports nothing. The table is built on the first call and shared afterwards. Row order
// serves only to index the `seen` flags, as conditions have no array form.
const RecordSpec<RuleMatch>& rule_match_spec() {
  static const RecordSpec<RuleMatch> spec{"struct RuleMatch",
                                          {
                                              field("domain", &RuleMatch::domain),
                                              field("domain_suffix", &RuleMatch::domain_suffix),
                                              field("domain_keyword", &RuleMatch::domain_keyword),
                                              field("ip_cidr", &RuleMatch::ip_cidr),
                                              field("source_ip_cidr", &RuleMatch::source_ip_cidr),
                                              field("ip_is_private", &RuleMatch::ip_is_private),
                                              field("ip_version", &RuleMatch::ip_version),
                                              field("network", &RuleMatch::network),
                                              field("port", &RuleMatch::port),
                                              field("port_range", &RuleMatch::port_range),
                                              field("protocol", &RuleMatch::protocol),
                                              field("query_type", &RuleMatch::query_type),
                                              field("package_name", &RuleMatch::package_name),
                                              field("process_name", &RuleMatch::process_name),
                                              field("process_path", &RuleMatch::process_path),
                                              field("process_path_regex", &RuleMatch::process_path_regex),
                                              field("rule_set", &RuleMatch::rule_set),
                                              field("invert", &RuleMatch::invert),
                                              field("no_domain", &RuleMatch::no_domain),
                                          },
                                          /*required=*/0,
                                          /*array_form=*/false};
  return spec;
}

// The rule's own keys; the conditions come from the rest of the object.
const RecordSpec<RouteRule>& route_rule_spec() {
  // read_rule asks this table first, so a key listed here never reaches the conditions. "outbound"
  // and "action" may be null because their members are optional; "sniffer" must be an array.
  static const RecordSpec<RouteRule> spec{"struct RouteRule",
                                          {
                                              field("outbound", &RouteRule::outbound),
                                              field("action", &RouteRule::action),
                                              field("sniffer", &RouteRule::sniffer),
                                          },
                                          /*required=*/0,
                                          /*array_form=*/false};
  return spec;
}

// Row order is the meaning of the array form: ["local", "geo", "binary", "/rs.srs"] fills type,
// tag, format and path. No field is required, so {} and [] both read as defaults, and only "path"
// may be null.
const RecordSpec<RuleSetSource>& rule_set_source_spec() {
  static const RecordSpec<RuleSetSource> spec{"struct RuleSetSource",
                                              {
                                                  field("type", &RuleSetSource::type),
                                                  field("tag", &RuleSetSource::tag),
                                                  field("format", &RuleSetSource::format),
                                                  field("path", &RuleSetSource::path),
                                              }};
  return spec;
}

// Moving a row changes what existing array documents mean, so new fields belong at the end. The
// elements of "rules" are read by read_rule and must be objects even when the route itself is an
// array.
const RecordSpec<Route>& route_spec() {
  static const RecordSpec<Route> spec{"struct Route",
                                      {
                                          field("rules", &Route::rules),
                                          field("final", &Route::final),
                                          field("rule_set", &Route::rule_set),
                                          field("auto_detect_interface", &Route::auto_detect_interface),
                                          field("default_domain_resolver", &Route::default_domain_resolver),
                                      }};
  return spec;
}

}  // namespace

// Conditions are read after the rule's own keys, so {"domain": 5, "outbound": 5} reports the fault
// in "outbound" although "domain" sorts first. On failure `out` may be partly filled; read_rule
// passes in its local record, so its caller never sees that.
Status read_rule_match(const std::vector<HeldEntry>& held, RuleMatch& out) {
  const auto& spec = rule_match_spec();
  std::vector<bool> seen(spec.fields.size());
  for (const auto& [key, value] : held) {
    if (auto st = read_entry(spec, key, *value, out, seen); !st) return st;
  }
  return {};
}

Status read_value(const Json& value, Route& out) { return read_record(value, route_spec(), out); }
// Goes through read_rule, not read_record: the conditions share the rule's object and have to be
// split from its own keys.
Status read_value(const Json& value, RouteRule& out) { return read_rule(value, route_rule_spec(), out); }
Status read_value(const Json& value, RuleSetSource& out) {
  return read_record(value, rule_set_source_spec(), out);
}

}  // namespace kuvo_core::config::reading
