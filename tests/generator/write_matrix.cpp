// Service side of the generator's cross-check with the engine: writes sealed documents
// for both modes × node links × routing plans × system resolver into a data folder,
// and a manifest that says, per document, how the engine's intake must take it and
// where its router must send each probe flow.
//
// usage: kuvocore_generator_matrix DATA_DIR BARE_DATA_DIR
//   DATA_DIR holds geo/ with rule-set files and rule_sets.json (per file stem a probe
//   "name" or "address" that the file lists); BARE_DATA_DIR has no rule-set files.
//   The manifest goes to standard output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/generator/engine_config.h"
#include "core/src/links/share_link.h"
#include "kuvo-catalogue/catalogue.h"
#include "kuvo/settings.h"

namespace {

namespace fs = std::filesystem;
using kuvocore::RoutePlan;
using nlohmann::json;

// 32 bytes, base64url without padding.
constexpr const char* kKey32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

struct Node {
  std::string name;
  std::string link;
  std::string outcome;  // "accept" or "obfs"
  bool carries_udp;
};

const std::vector<Node> kNodes = {
    {"hysteria2-obfs",
     "hysteria2://pw@hy2.node.example:8443?obfs=salamander&obfs-password=ob&sni=hy2.node.example", "accept",
     true},
    {"naive", "naive+https://user:pass@naive.node.example:443", "accept", false},
    {"naive-uot", "naive+https://user:pass@naive.node.example:443?uot=1", "accept", true},
    {"naive-reality-cdn",
     std::string("naive+https://user:pass@naive.node.example:443?rk=") + kKey32 + "&rp=" + kKey32 +
         "&cdn=edge.cdn.example&cdnp=/k&cdnk=" + kKey32,
     "accept", false},
    {"vless",
     "vless://0b4a2c3e-1111-2222-3333-444455556666@vless.node.example:443?security=reality&pbk=" +
         std::string(kKey32) + "&sid=ab12&sni=www.example.com&fp=chrome",
     "accept", true},
    {"hysteria", "hysteria://hy.node.example:443?auth=a&upmbps=10&downmbps=50&peer=hy.node.example", "accept",
     true},
    {"hysteria-obfs", "hysteria://hy.node.example:443?auth=a&obfsParam=xyz", "obfs", true},
};

// The address the service's pre-resolution puts into a cdn outbound.
constexpr const char* kCdnAddress = "151.101.1.1";

struct Probe {
  std::string what;
  json flow;            // network, dest, port, sniffed, protocol, process
  std::string verdict;  // "listed", "rest", or a fixed outcome: "direct", "proxy", "reject", "hijack"
};

json flow(std::string network, std::string dest, int port = 443) {
  return {{"network", std::move(network)}, {"dest", std::move(dest)}, {"port", port}};
}

json with(json f, std::string key, std::string value) {
  f[std::move(key)] = std::move(value);
  return f;
}

struct Plan {
  std::string name;
  RoutePlan plan;
  bool bare_data = false;                   // written against the folder without rule-set files
  std::vector<Probe> listed;                // flows the plan lists
  std::vector<Probe> unlisted;              // flows that only look listed
  std::vector<std::string> listed_names;    // names the DNS rules list
  std::vector<std::string> unlisted_names;  // names they do not
};

std::string probe_name(const json& rule_sets, const std::string& stem) {
  return rule_sets.at(stem).at("name");
}
std::string probe_address(const json& rule_sets, const std::string& stem) {
  return rule_sets.at(stem).at("address");
}

std::vector<Plan> plans(const json& rule_sets) {
  std::vector<Plan> out;
  out.push_back({"empty", {}, false, {}, {}, {}, {}});

  Plan apps{"apps", {}, false, {}, {}, {}, {}};
  apps.plan.process_names = {"Firefox"};
  apps.plan.process_paths = {"/usr/lib/firefox/Firefox"};
  apps.plan.app_dirs = {"/opt/Tool.App/"};
  apps.listed = {
      {"process name", with(flow("tcp", "unlisted.example.com"), "process", "/usr/bin/firefox"), "listed"},
      {"process path", with(flow("tcp", "93.184.216.34"), "process", "/usr/lib/firefox/Firefox"), "listed"},
      {"application folder", with(flow("tcp", "unlisted.example.com"), "process", "/opt/tool.app/bin/run"),
       "listed"},
  };
  apps.unlisted = {
      {"other folder", with(flow("tcp", "unlisted.example.com"), "process", "/opt/ToolXApp/bin/run"), "rest"},
  };
  out.push_back(std::move(apps));

  Plan sites{"sites", {}, false, {}, {}, {}, {}};
  sites.plan.domains = {"listed.example.com", "xn--bcher-kva.example"};
  sites.plan.domain_suffixes = {".suffix.example"};
  sites.plan.ip_cidrs = {"93.184.216.0/24", "2a00:1450:4000::/36", "9.9.9.10", "2606:4700::1111",
                         "93.184.216.0/24"};
  sites.listed = {
      {"listed name", flow("tcp", "listed.example.com"), "listed"},
      {"punycode name", flow("tcp", "xn--bcher-kva.example"), "listed"},
      {"listed suffix", flow("tcp", "a.b.suffix.example"), "listed"},
      {"listed range", flow("tcp", "93.184.216.34"), "listed"},
      {"bare address", flow("tcp", "9.9.9.10"), "listed"},
      {"listed name, sniffed", with(flow("tcp", "142.250.1.1"), "sniffed", "listed.example.com"), "listed"},
  };
  sites.unlisted = {
      {"name under a listed name", flow("tcp", "sub.listed.example.com"), "rest"},
      {"next to the bare address", flow("tcp", "9.9.9.11"), "rest"},
      {"listed IPv6 range", flow("tcp", "2a00:1450:4001::1"), "reject"},
      {"listed IPv6 address", flow("tcp", "2606:4700::1111"), "reject"},
  };
  sites.listed_names = {"listed.example.com", "xn--bcher-kva.example", "a.b.suffix.example"};
  sites.unlisted_names = {"sub.listed.example.com"};
  out.push_back(std::move(sites));

  for (const bool files : {true, false}) {
    Plan preset{files ? "preset" : "preset-without-files", {}, !files, {}, {}, {}, {}};
    preset.plan.all_ru = true;
    preset.listed = {
        {"domestic host", flow("tcp", "vk.com"), "listed"},
        {"domestic suffix", flow("tcp", "shop.example.ru"), "listed"},
        {"domestic IDN suffix", flow("tcp", "xn--80ak6aa92e.xn--p1ai"), "listed"},
    };
    const std::string site = probe_name(rule_sets, "geosite-category-ru");
    const std::string address = probe_address(rule_sets, "geoip-ru");
    (files ? preset.listed : preset.unlisted)
        .push_back({"domestic site set", flow("tcp", site), files ? "listed" : "rest"});
    (files ? preset.listed : preset.unlisted)
        .push_back({"domestic address set", flow("tcp", address), files ? "listed" : "rest"});
    // An address set speaks for bare addresses only.
    preset.unlisted.push_back({"domestic address, unlisted name",
                               with(flow("tcp", address), "sniffed", "unlisted.example.com"), "rest"});
    preset.listed_names = {"vk.com", "shop.example.ru"};
    (files ? preset.listed_names : preset.unlisted_names).push_back(site);
    out.push_back(std::move(preset));
  }

  Plan countries{"countries", {}, false, {}, {}, {}, {}};
  countries.plan.countries = {"cn", "kz", "ua", "CN", "cn"};
  countries.plan.domain_suffixes = {".cn", ".kz", ".ua"};
  countries.listed = {
      {"country suffix", flow("tcp", "shop.example.kz"), "listed"},
      {"country site set", flow("tcp", probe_name(rule_sets, "geosite-cn")), "listed"},
      {"country address set", flow("tcp", probe_address(rule_sets, "geoip-cn")), "listed"},
      {"second country's address set", flow("tcp", probe_address(rule_sets, "geoip-kz")), "listed"},
  };
  countries.unlisted = {
      {"country address, unlisted name",
       with(flow("tcp", probe_address(rule_sets, "geoip-kz")), "sniffed", "unlisted.example.com"), "rest"},
  };
  countries.listed_names = {"shop.example.kz", probe_name(rule_sets, "geosite-cn")};
  out.push_back(std::move(countries));

  Plan services{"services", {}, false, {}, {}, {}, {}};
  for (const char* key : {"telegram", "adult"}) {
    const auto* service = kuvo_catalogue::find_service(key);
    if (service == nullptr) throw std::runtime_error(std::string("no service ") + key);
    for (const auto& domain : service->domains) {
      services.plan.domains.push_back(domain);
      services.plan.domain_suffixes.push_back("." + domain);
    }
    for (const auto& range : service->ip_cidrs) services.plan.ip_cidrs.push_back(range);
    for (const auto& set : service->rule_sets) services.plan.service_rule_sets.push_back(set);
  }
  services.listed = {
      {"service name", flow("tcp", "web.telegram.org"), "listed"},
      {"service range", flow("tcp", "149.154.167.50"), "listed"},
      {"service site set", flow("tcp", probe_name(rule_sets, "geosite-telegram")), "listed"},
      {"second service's site set", flow("tcp", probe_name(rule_sets, "geosite-category-porn")), "listed"},
  };
  services.listed_names = {"web.telegram.org", probe_name(rule_sets, "geosite-telegram"),
                           probe_name(rule_sets, "geosite-category-porn")};
  out.push_back(std::move(services));
  return out;
}

// The fixed frame, the same for every plan.
std::vector<Probe> frame_probes(const json& outbound) {
  std::vector<Probe> probes = {
      {"unlisted name", flow("tcp", "unlisted.example.com"), "rest"},
      {"unlisted address", flow("tcp", "142.250.1.1"), "rest"},
      {"fake-range address", flow("tcp", "198.18.0.5"), "reject"},
      {"private address", flow("tcp", "192.168.1.10"), "direct"},
      {"IPv6 address", flow("tcp", "2a03:2880::1"), "reject"},
      {"local name", flow("tcp", "printer.local"), "direct"},
      {"test-zone name", flow("tcp", "web.kuvo.test"), "direct"},
      {"operator web site", flow("tcp", std::string(kuvo::settings::own_web_domain)), "proxy"},
      {"operator service domain", flow("tcp", "api" + std::string(kuvo::settings::own_service_domain_1)),
       "direct"},
      {"public DoH host", flow("tcp", "dns.google"), "reject"},
      {"DNS on port 53", flow("udp", "142.250.1.1", 53), "hijack"},
      {"DNS recognised", with(flow("tcp", "142.250.1.1", 853), "protocol", "dns"), "hijack"},
      {"NetBIOS", flow("udp", "142.250.1.1", 137), "reject"},
      {"multicast", flow("udp", "239.1.2.3", 9999), "reject"},
  };
  if (outbound.contains("server") && outbound["server"].is_string()) {
    probes.push_back({"the node itself", flow("tcp", outbound["server"]), "direct"});
  }
  return probes;
}

// What "What the modes do" says for a probe.
std::string expected_outbound(const std::string& verdict, const json& f, bool selected, bool carries_udp) {
  const bool udp = f["network"] == "udp";
  const bool quic = f.value("protocol", "") == "quic";
  std::string where = verdict;
  if (verdict == "listed") where = selected ? "proxy" : "direct";
  if (verdict == "rest") where = selected ? "direct" : "proxy";
  // UDP towards the node: QUIC refused, or all UDP when the node cannot carry it.
  if (where == "proxy" && udp && (quic || !carries_udp)) return "reject";
  return where;
}

constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;
constexpr int kTypeHttps = 65;

// Where the engine's DNS must send a question, as the modes say: listed names get fake
// addresses in selected mode and the local resolver's in everywhere mode; other
// addresses are fake in everywhere mode (other questions go through the node) and
// local in selected mode.
json dns_probes_for(const Plan& plan) {
  const bool selected = plan.plan.selected;
  json out = json::array();
  const auto add = [&out](std::string name, int type, std::string expect) {
    out.push_back({{"name", std::move(name)}, {"type", type}, {"expect", std::move(expect)}});
  };
  for (const auto& name : plan.listed_names) add(name, kTypeA, selected ? "fake" : "local");
  for (const auto& name : plan.unlisted_names) add(name, kTypeA, selected ? "local" : "fake");
  add("unlisted.example.com", kTypeA, selected ? "local" : "fake");
  add("unlisted.example.com", kTypeTxt, selected ? "local" : "remote");
  add("unlisted.example.com", kTypeHttps, "reject");
  add("printer.local", kTypeA, "local");
  add("web.kuvo.test", kTypeA, "local");
  add(std::string(kuvo::settings::own_web_domain), kTypeA, "local");
  add("api" + std::string(kuvo::settings::own_service_domain_2), kTypeA, "local");
  return out;
}

json probes_for(const Plan& plan, const json& outbound, const Node& node) {
  std::vector<Probe> all = frame_probes(outbound);
  for (const auto& p : plan.listed) {
    all.push_back(p);
    // The same destination as QUIC and as other UDP.
    all.push_back({p.what + ", QUIC", with(with(p.flow, "network", "udp"), "protocol", "quic"), p.verdict});
    all.push_back({p.what + ", UDP", with(p.flow, "network", "udp"), p.verdict});
  }
  for (const auto& p : plan.unlisted) all.push_back(p);
  all.push_back({"unlisted name, QUIC",
                 with(with(flow("udp", "unlisted.example.com"), "network", "udp"), "protocol", "quic"),
                 "rest"});
  all.push_back({"unlisted name, UDP", flow("udp", "unlisted.example.com"), "rest"});
  all.push_back({"operator web site, QUIC",
                 with(flow("udp", std::string(kuvo::settings::own_web_domain)), "protocol", "quic"),
                 "proxy"});

  json out = json::array();
  for (const auto& p : all) {
    out.push_back({{"what", p.what},
                   {"flow", p.flow},
                   {"expect", expected_outbound(p.verdict, p.flow, plan.plan.selected, node.carries_udp)}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR BARE_DATA_DIR\n", argv[0]);
    return 2;
  }
  try {
    const fs::path data_dir = argv[1];
    const fs::path bare_dir = argv[2];
    const json rule_sets = json::parse(std::ifstream(data_dir / "rule_sets.json"));
    json manifest = json::array();
    int serial = 0;
    for (const bool selected : {false, true}) {
      for (const auto& node : kNodes) {
        auto outbound = kuvocore::parse_share_link(node.link);
        if (!outbound) {
          std::fprintf(stderr, "%s: %s\n", node.name.c_str(), outbound.error().text.c_str());
          return 1;
        }
        if (outbound->contains("cdn")) (*outbound)["cdn"]["address"] = kCdnAddress;
        for (auto plan : plans(rule_sets)) {
          plan.plan.selected = selected;
          for (const std::string resolver : {"", "192.168.1.1"}) {
            const fs::path& dir = plan.bare_data ? bare_dir : data_dir;
            const fs::path config = dir / "matrix" / std::to_string(++serial) / "vpn_config.json";
            const auto written = kuvocore::generator::build_engine_config(*outbound, plan.plan, "s3cr3t",
                                                                          9787, resolver, config, dir);
            if (!written) {
              std::fprintf(stderr, "%s: %s\n", config.c_str(), written.error().text().c_str());
              return 1;
            }
            manifest.push_back(
                {{"file", config.string()},
                 {"name", std::string(selected ? "selected" : "everywhere") + "/" + node.name + "/" +
                              plan.name + "/" + (resolver.empty() ? "no-resolver" : "resolver")},
                 {"outcome", node.outcome},
                 {"kind", (*outbound)["type"]},
                 {"probes", probes_for(plan, *outbound, node)},
                 {"dns_probes", dns_probes_for(plan)}});
          }
        }
      }
    }
    std::cout << manifest.dump() << "\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
