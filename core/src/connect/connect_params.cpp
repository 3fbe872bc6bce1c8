/*
 * Turns the text of a connect request into ConnectParams, or into a message naming the first fault
 * met. The outer record is read first, with the two lists kept as raw JSON text. Each list is then
 * parsed on its own, applications before sites, so a fault in both is reported for the
 * applications. The results are moved into the parameters only after both lists have been read,
 * and a caller never gets a half-filled value.
 */
#include "core/src/connect/connect_params.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kuvo-common/json/record_reader.h"

namespace kuvocore::connect {

namespace {

using json = nlohmann::json;
using kuvo_common::JsonText;
using kuvo_common::RecordField;

constexpr kuvo_common::RecordShape kParamsShape{"connect parameters as an object or array", "values"};
constexpr kuvo_common::RecordShape kAppShape{"an application as an object or array", "values"};
constexpr kuvo_common::RecordShape kListShape{"a sequence", "values"};

std::string_view type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_unsigned: return "integer";
    // The parser stores a whole number without a minus sign as unsigned, so 3 is an "integer" and
    // only a value such as -3 comes here.
    case json::value_t::number_integer: return "negative integer";
    case json::value_t::number_float: return "floating point number";
    case json::value_t::string: return "string";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    // Covers the discarded value that a failed parse leaves behind, among others.
    default: return "value";
  }
}

// A kept value that must be a list: its tree, or the fault.
std::expected<json, std::string> list_tree(const JsonText& text, std::string_view field) {
  // With exceptions turned off, malformed text gives a discarded value. That is no array either,
  // so the check below turns it into an ordinary error.
  json tree = json::parse(text.text, nullptr, false);
  if (!tree.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence for `{}`", type_word(tree), field));
  }
  return tree;
}

std::expected<std::vector<std::string>, std::string> read_sites(const JsonText& text) {
  auto tree = list_tree(text, "sites");
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<std::string> sites;
  sites.reserve(tree->size());
  for (json& site : *tree) {
    if (!site.is_string()) {
      // The count of sites kept so far gives the position, counted from one: with two strings
      // read, a bad third value is reported as element 3.
      return std::unexpected(fmt::format("invalid type: {}, expected a string for element {} of `sites`",
                                         type_word(site), sites.size() + 1));
    }
    // Moves the string out of the tree, which is local to this function and not read again.
    sites.push_back(std::move(site.get_ref<std::string&>()));
  }
  return sites;
}

std::expected<RoutingApp, std::string> read_app(std::string_view text) {
  RoutingApp app;
  const RecordField fields[] = {{"name", &app.name}, {"exe_path", &app.exe_path}};
  if (auto read = kuvo_common::read_record(text, kAppShape, fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return app;
}

// Each application is read from its own text as written, so that a key given twice
// inside one is still seen (a tree keeps only the last value).
std::expected<std::vector<RoutingApp>, std::string> read_apps(const JsonText& text) {
  // The tree serves only to prove that the text is a list and to count its elements; the
  // applications themselves are read from the text.
  const auto tree = list_tree(text, "apps");
  if (!tree) return std::unexpected(tree.error());
  // Sized once and never grown afterwards, because `fields` holds pointers to these elements and a
  // reallocation would leave them dangling.
  std::vector<JsonText> items(tree->size());
  std::vector<RecordField> fields;
  fields.reserve(items.size());
  // An array is matched by position, so the fields need no names.
  for (JsonText& item : items) fields.push_back({"", &item});
  if (auto split = kuvo_common::read_record(text.text, kListShape, fields); !split) {
    return std::unexpected(std::move(split.error()));
  }
  std::vector<RoutingApp> apps;
  apps.reserve(items.size());
  for (const JsonText& item : items) {
    auto app = read_app(item.text);
    if (!app) return std::unexpected(fmt::format("{} in element {} of `apps`", app.error(), apps.size() + 1));
    apps.push_back(std::move(*app));
  }
  return apps;
}

}  // namespace

std::expected<ConnectParams, std::string> read_connect_params(std::string_view text) {
  ConnectParams params;
  // While this starting text stands, read_apps sees an array of no elements and returns an empty
  // list; `sites` works the same way.
  JsonText apps{"[]"};
  JsonText sites{"[]"};
  // The order matters: it is the order in which parameters given as an array are matched.
  const RecordField fields[] = {{"link", &params.link},
                                {"mode", &params.mode},
                                {"apps", &apps},
                                {"sites", &sites},
                                {"reload", &params.reload}};
  if (auto read = kuvo_common::read_record(text, kParamsShape, fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto app_list = read_apps(apps);
  if (!app_list) return std::unexpected(std::move(app_list.error()));
  auto site_list = read_sites(sites);
  if (!site_list) return std::unexpected(std::move(site_list.error()));
  params.apps = std::move(*app_list);
  params.sites = std::move(*site_list);
  return params;
}

}  // namespace kuvocore::connect
