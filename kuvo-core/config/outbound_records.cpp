// Readers of an outbound and its sub-records.
#include "kuvo-core/config/reader.h"

namespace kuvo_core::config::reading {

namespace {

// Both values are taken as plain text. Malformed base64 passes here and is left for the instance
// build to refuse.
const RecordSpec<OutboundReality>& reality_spec() {
  static const RecordSpec<OutboundReality> spec{
      "struct OutboundReality", {field("key", &OutboundReality::key), field("pin", &OutboundReality::pin)}};
  return spec;
}

// reality is optional, so null means the same as a missing key, whereas null for enabled or
// insecure is refused.
const RecordSpec<OutboundTls>& outbound_tls_spec() {
  static const RecordSpec<OutboundTls> spec{"struct OutboundTls",
                                            {
                                                field("enabled", &OutboundTls::enabled),
                                                field("server_name", &OutboundTls::server_name),
                                                field("insecure", &OutboundTls::insecure),
                                                field("reality", &OutboundTls::reality),
                                            }};
  return spec;
}

const RecordSpec<Obfs>& obfs_spec() {
  static const RecordSpec<Obfs> spec{"struct Obfs",
                                     {field("type", &Obfs::type), field("password", &Obfs::password)}};
  return spec;
}

// host, address, prefix and key are required, and the array form must give all five.
const RecordSpec<CdnSettings>& cdn_spec() {
  // The four required texts stand first and up last; keep that order when adding fields. An object
  // may leave up out, but an array of four elements is refused: the fifth must be present, as a
  // text or null.
  static const RecordSpec<CdnSettings> spec{"struct CdnSettings",
                                            {
                                                field("host", &CdnSettings::host),
                                                field("address", &CdnSettings::address),
                                                field("prefix", &CdnSettings::prefix),
                                                field("key", &CdnSettings::key),
                                                field("up", &CdnSettings::up),
                                            },
                                            /*required=*/4,
                                            /*array_form=*/true,
                                            /*full_array=*/true};
  return spec;
}

// udp_over_tcp has three outcomes: missing or null leaves the optional empty, true or false gives
// UdpOverTcpFlag, and an object gives UdpOverTcpObject. server_port is a 16-bit member, so 65535
// is accepted and 65536 refused.
const RecordSpec<Outbound>& outbound_spec() {
  static const RecordSpec<Outbound> spec{
      "struct Outbound",
      {
          field("type", &Outbound::type),
          field("tag", &Outbound::tag),
          field("server", &Outbound::server),
          field("server_port", &Outbound::server_port),
          field("username", &Outbound::username),
          field("password", &Outbound::password),
          field("udp_over_tcp", &Outbound::udp_over_tcp),
          uint_field("insecure_concurrency", &Outbound::insecure_concurrency, "usize"),
          field("cdn", &Outbound::cdn),
          field("obfs", &Outbound::obfs),
          field("up_mbps", &Outbound::up_mbps),
          field("down_mbps", &Outbound::down_mbps),
          field("tls", &Outbound::tls),
      }};
  return spec;
}

}  // namespace

// Success means only that the JSON has the right form. An outbound with an unknown type word is
// still read, and the instance build decides about it.
Status read_value(const Json& value, Outbound& out) { return read_record(value, outbound_spec(), out); }
Status read_value(const Json& value, OutboundTls& out) {
  return read_record(value, outbound_tls_spec(), out);
}
Status read_value(const Json& value, OutboundReality& out) { return read_record(value, reality_spec(), out); }
Status read_value(const Json& value, Obfs& out) { return read_record(value, obfs_spec(), out); }
Status read_value(const Json& value, CdnSettings& out) { return read_record(value, cdn_spec(), out); }

}  // namespace kuvo_core::config::reading
