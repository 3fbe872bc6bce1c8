// Writes one sealed engine document the way the service does, for tests that start the
// real engine on it.
//
// usage: kuvocore_generator_document LINK everywhere|selected DATA_DIR RESOLVER PORT SECRET
// The document goes to DATA_DIR/vpn_config.json; the plan lists one name and one range.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/src/generator/engine_config.h"
#include "core/src/links/share_link.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s LINK everywhere|selected DATA_DIR RESOLVER PORT SECRET\n", argv[0]);
    return 2;
  }
  const auto outbound = kuvocore::parse_share_link(argv[1]);
  if (!outbound) {
    std::fprintf(stderr, "link: %s\n", outbound.error().text.c_str());
    return 1;
  }
  kuvocore::RoutePlan plan;
  plan.selected = std::string_view(argv[2]) == "selected";
  plan.domains = {"listed.example.com"};
  plan.ip_cidrs = {"93.184.216.0/24"};
  const std::filesystem::path data_dir = argv[3];
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[5]));
  const auto written = kuvocore::generator::build_engine_config(*outbound, plan, argv[6], port, argv[4],
                                                                data_dir / "vpn_config.json", data_dir);
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
