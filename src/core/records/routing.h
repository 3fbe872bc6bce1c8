#pragma once
// routing.json: how traffic is routed. A RoutingApp needs both its members; every
// other member has a default. A fresh file holds default_routing(), whose flags differ
// from the defaults of members missing from a file that is read.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/core/records/record_error.h"

namespace kuvo_client {

struct RoutingApp {
  std::string name;
  std::string exe_path;

  friend bool operator==(const RoutingApp&, const RoutingApp&) = default;
};

struct RoutingData {
  std::string mode = "everywhere";
  std::vector<RoutingApp> apps;
  std::vector<std::string> sites;
  std::optional<std::vector<std::string>> sites_selected;
  bool all_ru_everywhere = false;
  bool all_ru_selected = false;

  friend bool operator==(const RoutingData&, const RoutingData&) = default;
};

inline constexpr std::string_view kRoutingFile = "routing.json";

// What an absent or unreadable routing.json is replaced with.
RoutingData default_routing();

std::expected<RoutingData, RecordError> read_routing(std::string_view bytes);
std::string routing_text(const RoutingData& routing);

std::filesystem::path routing_path();
std::expected<void, std::error_code> write_routing_file(const RoutingData& routing);

}  // namespace kuvo_client
