/*
 * Turns the catalogue's JSON text into Service values and looks entries up by name.
 * parse_catalogue runs the JSON parser with a watch on member names, then hands each entry to
 * read_service, whose readers check the types; one failure anywhere discards the whole list.
 * find_service normalises the typed name and searches the shared list that services_catalogue
 * parses on first use.
 */
#include "kuvo-catalogue/catalogue.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvo_catalogue {

extern const std::string_view kBuiltinCatalogueText;  // generated from services.json

namespace {

using nlohmann::json;

// nlohmann keeps the last of two equal members silently; the catalogue treats a
// repeated member as a broken document, so the parse watches every object's keys.
class RepeatedMemberWatch {
 public:
  // Keeps one set of names per object still open, so a name repeats only within its own object:
  // two entries may both have "key", while two "domains" in one entry set the flag. Returning true
  // keeps each value in the parsed result.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_.emplace_back(); break;
      case json::parse_event_t::object_end: open_.pop_back(); break;
      case json::parse_event_t::key:
        if (!open_.back().insert(parsed.get<std::string>()).second) repeated_ = true;
        break;
      default: break;
    }
    return true;
  }
  bool repeated() const { return repeated_; }

 private:
  std::vector<std::set<std::string>> open_;
  bool repeated_ = false;
};

// An absent member counts as success and leaves out as it was; a present one of another type, null
// included, fails.
bool read_text(const json& entry, const char* name, std::string& out) {
  const auto it = entry.find(name);
  if (it == entry.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_texts(const json& entry, const char* name, std::vector<std::string>& out) {
  const auto it = entry.find(name);
  if (it == entry.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

std::optional<Service> read_service(const json& entry) {
  // The key is tested here because read_text accepts its absence.
  if (!entry.is_object() || !entry.contains("key")) return std::nullopt;
  Service s;
  if (!read_text(entry, "key", s.key) || !read_text(entry, "title", s.title) ||
      !read_texts(entry, "aliases", s.aliases) || !read_texts(entry, "domains", s.domains) ||
      !read_texts(entry, "ip_cidrs", s.ip_cidrs) || !read_texts(entry, "rule_sets", s.rule_sets)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::vector<Service> parse_catalogue(std::string_view text) {
  RepeatedMemberWatch watch;
  // std::ref makes the parser call this very watch; a copy would collect the repeats and leave
  // this one reporting none.
  const json root = json::parse(text, std::ref(watch), /*allow_exceptions=*/false);
  if (root.is_discarded() || watch.repeated() || !root.is_object()) return {};
  const auto services = root.find("services");
  if (services == root.end() || !services->is_array()) return {};
  std::vector<Service> out;
  out.reserve(services->size());
  for (const auto& entry : *services) {
    auto service = read_service(entry);
    if (!service) return {};
    out.push_back(std::move(*service));
  }
  return out;
}

const std::vector<Service>& services_catalogue() {
  // A function-local static: C++ runs its initialiser once, and concurrent first
  // callers wait for that one parse.
  static const std::vector<Service> catalogue = parse_catalogue(kBuiltinCatalogueText);
  return catalogue;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Service* find_service(std::string_view text) {
  // The whole name is lower-cased here because the comparisons below fold only A-Z: " ТЕЛЕГРАМ "
  // becomes "телеграм", which must then match a stored alias byte for byte. The pointer returned
  // refers into the static list, so the caller does not own it.
  const std::string wanted = kuvo_common::to_lower_unicode(kuvo_common::trim_unicode_space(text));
  if (wanted.empty() || wanted.find('.') != std::string::npos) return nullptr;
  for (const auto& service : services_catalogue()) {
    if (equals_ignoring_ascii_case(service.key, wanted)) return &service;
    for (const auto& alias : service.aliases) {
      if (equals_ignoring_ascii_case(alias, wanted)) return &service;
    }
  }
  return nullptr;
}

}  // namespace kuvo_catalogue
