// Readers of the root record and of the log, DNS, inbound and experimental sections.
#include "kuvo-core/config/reader.h"

namespace kuvo_core::config::reading {

namespace {

// The spec is a local static, built on the first call and shared by later ones; the other specs
// here do the same. Field order matters because a record may also be written as an array:
// ["debug"] sets level and leaves output at its default.
const RecordSpec<Log>& log_spec() {
  static const RecordSpec<Log> spec{"struct Log",
                                    {field("level", &Log::level), field("output", &Log::output)}};
  return spec;
}

// tag and type are plain strings, so null is refused for them, while the three optional members
// take null as missing. The array ["a", "local"] is therefore equal to an object with just those
// two keys.
const RecordSpec<DnsServer>& dns_server_spec() {
  static const RecordSpec<DnsServer> spec{"struct DnsServer",
                                          {
                                              field("tag", &DnsServer::tag),
                                              field("type", &DnsServer::type),
                                              field("server", &DnsServer::server),
                                              field("detour", &DnsServer::detour),
                                              field("inet4_range", &DnsServer::inet4_range),
                                          }};
  return spec;
}

// The rule's own keys; the conditions come from the rest of the object.
const RecordSpec<DnsRule>& dns_rule_spec() {
  // match is absent from the list because its conditions share the JSON object with these keys and
  // are read separately. That is also why the array form is off: a position could not tell a
  // rule's own key from a condition. With required at 0, a rule made of conditions alone is
  // accepted.
  static const RecordSpec<DnsRule> spec{"struct DnsRule",
                                        {
                                            field("action", &DnsRule::action),
                                            field("rewrite_ttl", &DnsRule::rewrite_ttl),
                                            field("server", &DnsRule::server),
                                        },
                                        /*required=*/0,
                                        /*array_form=*/false};
  return spec;
}

// servers and rules are lists, so a missing key leaves them empty but null is an error; final and
// strategy accept both. The name final is special in C++ only in certain declarations, so it works
// here as an ordinary member name.
const RecordSpec<Dns>& dns_spec() {
  static const RecordSpec<Dns> spec{"struct Dns",
                                    {
                                        field("servers", &Dns::servers),
                                        field("rules", &Dns::rules),
                                        field("final", &Dns::final),
                                        field("strategy", &Dns::strategy),
                                    }};
  return spec;
}

// Neither key is required: an empty object reads as a user with an empty name and an empty
// password.
const RecordSpec<User>& user_spec() {
  static const RecordSpec<User> spec{
      "struct User", {field("username", &User::username), field("password", &User::password)}};
  return spec;
}

// Inbound holds this record as an optional, so null and {} differ: null leaves no record, while {}
// gives one with enabled false and no paths.
const RecordSpec<InboundTls>& inbound_tls_spec() {
  static const RecordSpec<InboundTls> spec{"struct InboundTls",
                                           {
                                               field("enabled", &InboundTls::enabled),
                                               field("server_name", &InboundTls::server_name),
                                               field("certificate_path", &InboundTls::certificate_path),
                                               field("key_path", &InboundTls::key_path),
                                           }};
  return spec;
}

// Inserting or moving a field here changes what an array-form inbound means. For example, ["tun",
// "t", [], null, 1280] sets mtu, the fifth field, to 1280, and auto_route and everything after it
// keep their defaults.
const RecordSpec<Inbound>& inbound_spec() {
  static const RecordSpec<Inbound> spec{"struct Inbound",
                                        {
                                            field("type", &Inbound::type),
                                            field("tag", &Inbound::tag),
                                            field("address", &Inbound::address),
                                            field("interface_name", &Inbound::interface_name),
                                            field("mtu", &Inbound::mtu),
                                            field("auto_route", &Inbound::auto_route),
                                            field("exclude_package", &Inbound::exclude_package),
                                            field("include_package", &Inbound::include_package),
                                            field("listen", &Inbound::listen),
                                            field("listen_port", &Inbound::listen_port),
                                            field("users", &Inbound::users),
                                            field("tls", &Inbound::tls),
                                        }};
  return spec;
}

// The fields are read independently of each other: enabled true without a path is accepted here,
// even though the cache is then not in use.
const RecordSpec<CacheFile>& cache_file_spec() {
  static const RecordSpec<CacheFile> spec{"struct CacheFile",
                                          {
                                              field("enabled", &CacheFile::enabled),
                                              field("path", &CacheFile::path),
                                              field("store_fakeip", &CacheFile::store_fakeip),
                                          }};
  return spec;
}

const RecordSpec<StatsApi>& stats_api_spec() {
  static const RecordSpec<StatsApi> spec{"struct StatsApi",
                                         {
                                             field("external_controller", &StatsApi::external_controller),
                                             field("secret", &StatsApi::secret),
                                         }};
  return spec;
}

// Both members are plain records, so {"stats_api": {}} and a missing stats_api give equal results.
const RecordSpec<Experimental>& experimental_spec() {
  static const RecordSpec<Experimental> spec{"struct Experimental",
                                             {
                                                 field("cache_file", &Experimental::cache_file),
                                                 field("stats_api", &Experimental::stats_api),
                                             }};
  return spec;
}

// The order here decides the reading order only for a root written as an array. An object is read
// in byte order of its keys, so when both log and dns are wrong, the object form reports dns first
// and the array form log.
const RecordSpec<Config>& config_spec() {
  static const RecordSpec<Config> spec{"struct Config",
                                       {
                                           field("log", &Config::log),
                                           field("dns", &Config::dns),
                                           field("inbounds", &Config::inbounds),
                                           field("outbounds", &Config::outbounds),
                                           field("route", &Config::route),
                                           field("experimental", &Config::experimental),
                                       }};
  return spec;
}

}  // namespace

// These overloads differ in the type of out, so the target record selects its spec at compile
// time. A new record type needs both a spec and an overload.
Status read_value(const Json& value, Config& out) { return read_record(value, config_spec(), out); }
Status read_value(const Json& value, Log& out) { return read_record(value, log_spec(), out); }
Status read_value(const Json& value, Dns& out) { return read_record(value, dns_spec(), out); }
Status read_value(const Json& value, DnsServer& out) { return read_record(value, dns_server_spec(), out); }
// Goes through read_rule instead of read_record because the object also carries the conditions for
// match, which dns_rule_spec does not list.
Status read_value(const Json& value, DnsRule& out) { return read_rule(value, dns_rule_spec(), out); }
Status read_value(const Json& value, Inbound& out) { return read_record(value, inbound_spec(), out); }
Status read_value(const Json& value, User& out) { return read_record(value, user_spec(), out); }
Status read_value(const Json& value, InboundTls& out) { return read_record(value, inbound_tls_spec(), out); }
Status read_value(const Json& value, Experimental& out) {
  return read_record(value, experimental_spec(), out);
}
Status read_value(const Json& value, CacheFile& out) { return read_record(value, cache_file_spec(), out); }
Status read_value(const Json& value, StatsApi& out) { return read_record(value, stats_api_spec(), out); }

}  // namespace kuvo_core::config::reading
