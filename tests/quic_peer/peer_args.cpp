/*
 * Turns the test peer's switches into a PeerArgs through a table that maps each switch to a small
 * function writing one field. The arguments are walked in pairs, switch then value, and the first
 * bad pair ends the parse with a Usage error. Values that need a conversion or a lookup land in
 * locals and reach the options only after the walk. The needed switches are checked next, and the
 * listen address is split into host and port last.
 */
#include "tests/quic_peer/peer_args.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

namespace quic_peer {

namespace {

std::unexpected<PeerError> usage(const std::string& text) {
  return std::unexpected(PeerError{PeerErrorKind::Usage, text});
}

// Accepts plain decimal digits only: from_chars takes no sign or blank for an unsigned type, and
// the end check refuses trailing text, so "12ms" fails. Empty text and values above 64 bits fail
// too.
bool number(const std::string& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::expected<PeerArgs, PeerError> parse_peer_args(std::span<const std::string> args) {
  PeerArgs out;
  PeerOptions& o = out.options;
  using Setter = std::function<bool(const std::string&)>;
  // The setter keeps a reference to its field, so whatever it writes to must outlive the table
  // below.
  auto count = [](std::uint64_t& field) -> Setter {
    return [&field](const std::string& v) { return number(v, field); };
  };
  auto millis = [](std::optional<std::chrono::milliseconds>& field) -> Setter {
    return [&field](const std::string& v) {
      std::uint64_t ms = 0;
      if (!number(v, ms)) return false;
      field = std::chrono::milliseconds(ms);
      return true;
    };
  };
  auto text = [](std::string& field) -> Setter {
    return [&field](const std::string& v) {
      field = v;
      return true;
    };
  };
  // These locals stand in for options of another type. They start from the option's default, so an
  // absent switch changes nothing when they are copied back.
  std::uint64_t idle_ms = static_cast<std::uint64_t>(o.idle_timeout.count());
  std::uint64_t uni_streams = o.uni_streams;
  std::uint64_t wrong_original_dcid = 0;
  std::string listen;
  std::string app = "echo";
  const std::map<std::string, Setter> setters{
      {"--listen", text(listen)},
      {"--cert", text(out.cert_file)},
      {"--key", text(out.key_file)},
      {"--log", text(out.log_file)},
      {"--app", text(app)},
      {"--source-bytes", count(o.source_bytes)},
      {"--max-streams-bidi", count(o.max_streams_bidi)},
      {"--max-streams-uni", count(o.max_streams_uni)},
      {"--stream-window", count(o.stream_window)},
      {"--connection-window", count(o.connection_window)},
      {"--idle-timeout", count(idle_ms)},
      {"--close-after", millis(o.close_after)},
      {"--close-code", count(o.close_code)},
      {"--close-reason", text(o.close_reason)},
      {"--reset-after", millis(o.reset_after)},
      {"--uni-streams", count(uni_streams)},
      {"--uni-bytes", count(o.uni_bytes)},
      {"--wrong-original-dcid", count(wrong_original_dcid)},
      {"--datagrams", count(o.datagrams)},
      {"--key-update-every", count(o.key_update_every)},
      {"--tickets", text(o.tickets_file)},
      {"--versions",
       [&o](const std::string& v) {
         // Comma-separated, each in hex with 0x.
         o.versions.clear();
         // The bound is <= so that the empty item after a trailing comma is still visited and
         // refused. For "0x1,0x2" the items start at 0 and 4, then `at` becomes 8, past the size
         // of 7.
         for (std::size_t at = 0; at <= v.size();) {
           const std::size_t end = std::min(v.find(',', at), v.size());
           const std::string item = v.substr(at, end - at);
           std::uint32_t version = 0;
           // from_chars does not take a 0x prefix in base 16, so it is checked and skipped by
           // hand; three characters mean at least one digit.
           if (item.size() < 3 || item.compare(0, 2, "0x") != 0) return false;
           const auto [stop, ec] = std::from_chars(item.data() + 2, item.data() + item.size(), version, 16);
           if (ec != std::errc() || stop != item.data() + item.size()) return false;
           o.versions.push_back(version);
           at = end + 1;
         }
         return true;
       }},
      {"--retry",
       [&o](const std::string& v) {
         const auto mode = parse_retry_mode(v);
         if (mode) o.retry = *mode;
         return mode.has_value();
       }},
  };
  // A switch given twice is applied twice, so its last value wins.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const auto setter = setters.find(args[i]);
    if (setter == setters.end()) return usage("unknown switch " + args[i]);
    if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
    if (!setter->second(args[i + 1])) return usage("bad value for " + args[i] + ": " + args[i + 1]);
  }
  o.idle_timeout = std::chrono::milliseconds(idle_ms);
  o.uni_streams = static_cast<std::uint32_t>(uni_streams);
  o.wrong_original_dcid = wrong_original_dcid != 0;
  const std::map<std::string, PeerApp> apps{
      {"echo", PeerApp::Echo}, {"sink", PeerApp::Sink}, {"source", PeerApp::Source}};
  if (const auto it = apps.find(app); it != apps.end()) {
    o.app = it->second;
  } else {
    return usage("unknown app " + app);
  }
  if (listen.empty() || out.cert_file.empty() || out.key_file.empty()) {
    return usage("--listen, --cert and --key are needed");
  }
  // The last colon splits, since an IPv6 address has its own: "[::1]:4433" gives "[::1]" and
  // "4433", and the brackets then come off to leave "::1".
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen needs ADDR:PORT");
  out.listen_host = listen.substr(0, colon);
  out.listen_port = listen.substr(colon + 1);
  if (out.listen_host.size() >= 2 && out.listen_host.front() == '[' && out.listen_host.back() == ']') {
    out.listen_host = out.listen_host.substr(1, out.listen_host.size() - 2);
  }
  return out;
}

}  // namespace quic_peer
