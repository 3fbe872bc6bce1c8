/*
 * Turns the routing record into JSON text and back, and supplies the defaults for a new file.
 * read_routing takes the mode and the flags directly from the field table and keeps the lists as
 * raw text, which is then parsed strictly and checked entry by entry. One bad entry refuses the
 * whole record, so callers get either a complete RoutingData or an error. routing_text adds the
 * members in a fixed order to an ordered tree.
 */
#include "src/core/records/routing.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kuvo-common/json/record_reader.h"
#include "src/core/files/write_file_atomic.h"
#include "src/core/paths/client_paths.h"
#include "src/core/records/strict_json.h"

namespace kuvo_client {

namespace {

using json = nlohmann::json;

// The bare unexpected converts to an expected of any value type, so readers with different results
// can share it.
std::unexpected<RecordError> unreadable(std::string text) {
  return std::unexpected(RecordError{std::move(text)});
}

// An application entry: an object with both members, or an array of exactly the two.
std::expected<RoutingApp, RecordError> read_app(const json& item) {
  // Both pointers look into item and copy nothing; a null one marks a missing member until the
  // checks below.
  const json* name = nullptr;
  const json* exe_path = nullptr;
  if (item.is_object()) {
    // Keys other than these two are ignored in an object, whereas an array with a third element is
    // refused.
    if (item.contains("name")) name = &item["name"];
    if (item.contains("exe_path")) exe_path = &item["exe_path"];
  } else if (item.is_array()) {
    // Only the upper length is checked here. A short array falls through to the missing-field
    // checks: ["Editor"] lacks exe_path and [] lacks name.
    if (item.size() > 2) return unreadable("struct RoutingApp: invalid length");
    if (item.size() > 0) name = &item[0];
    if (item.size() > 1) exe_path = &item[1];
  } else {
    return unreadable("struct RoutingApp: expected a map or a sequence");
  }
  if (name == nullptr) return unreadable("struct RoutingApp: missing field `name`");
  if (exe_path == nullptr) return unreadable("struct RoutingApp: missing field `exe_path`");
  if (!name->is_string() || !exe_path->is_string()) return unreadable("struct RoutingApp: expected a string");
  return RoutingApp{name->get<std::string>(), exe_path->get<std::string>()};
}

// The name serves the error messages only; the list itself comes from the kept text.
std::expected<std::vector<std::string>, RecordError> read_texts(const kuvo_common::JsonText& kept,
                                                                std::string_view name) {
  auto tree = parse_strict(kept.text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_array()) return unreadable(fmt::format("`{}`: expected a sequence", name));
  std::vector<std::string> texts;
  for (const json& item : *tree) {
    if (!item.is_string()) return unreadable(fmt::format("`{}`: expected a string", name));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

// Only this flag departs from a freshly constructed RoutingData; the mode and the empty lists are
// the struct's own defaults.
RoutingData default_routing() {
  RoutingData routing;
  routing.all_ru_everywhere = true;
  return routing;
}

std::expected<RoutingData, RecordError> read_routing(std::string_view bytes) {
  RoutingData routing;
  // Starting from [] makes a missing key read as an empty list. An explicit null is still refused
  // for apps and sites, because it does not parse to an array.
  kuvo_common::JsonText apps{"[]"};
  kuvo_common::JsonText sites{"[]"};
  kuvo_common::JsonText sites_selected;
  const kuvo_common::RecordField fields[] = {
      {"mode", &routing.mode},
      {"apps", &apps},
      {"sites", &sites},
      {"sites_selected", &sites_selected},
      {"all_ru_everywhere", &routing.all_ru_everywhere},
      {"all_ru_selected", &routing.all_ru_selected},
  };
  if (auto read =
          kuvo_common::read_record(without_byte_order_mark(bytes), {"struct RoutingData", "fields"}, fields);
      !read)
    return unreadable(read.error());
  auto app_tree = parse_strict(apps.text);
  if (!app_tree) return std::unexpected(app_tree.error());
  if (!app_tree->is_array()) return unreadable("`apps`: expected a sequence");
  // A key repeated inside an entry has already failed in parse_strict, so read_app sees each key
  // at most once.
  for (const json& item : *app_tree) {
    auto app = read_app(item);
    if (!app) return std::unexpected(app.error());
    routing.apps.push_back(std::move(*app));
  }
  auto site_list = read_texts(sites, "sites");
  if (!site_list) return std::unexpected(site_list.error());
  routing.sites = std::move(*site_list);
  // null leaves the list unset, while [] sets it to an empty one. routing_text writes the member
  // only when it is set, so the difference survives a write and a read.
  if (sites_selected.text != "null") {
    auto selected = read_texts(sites_selected, "sites_selected");
    if (!selected) return std::unexpected(selected.error());
    routing.sites_selected = std::move(*selected);
  }
  return routing;
}

std::string routing_text(const RoutingData& routing) {
  // Made an array up front, so that having no applications is written as [], which read_routing
  // accepts, and not as null, which it refuses.
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (const RoutingApp& app : routing.apps) apps.push_back({{"name", app.name}, {"exe_path", app.exe_path}});
  nlohmann::ordered_json out = {
      {"mode", routing.mode},
      {"apps", std::move(apps)},
      {"sites", routing.sites},
  };
  // The flags are added after this member because the tree keeps insertion order: sites_selected,
  // when set, stands between sites and the flags.
  if (routing.sites_selected) out["sites_selected"] = *routing.sites_selected;
  out["all_ru_everywhere"] = routing.all_ru_everywhere;
  out["all_ru_selected"] = routing.all_ru_selected;
  return dump_pretty(out);
}

std::filesystem::path routing_path() { return config_dir() / kRoutingFile; }

std::expected<void, std::error_code> write_routing_file(const RoutingData& routing) {
  return write_file_atomic(routing_path(), routing_text(routing));
}

}  // namespace kuvo_client
