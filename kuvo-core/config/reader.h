#pragma once
// The typed reading of the configuration tree: value forms shared by every record
// (texts, switches, bounded integers, paths, lists, one-or-many values) and the
// machinery that reads a record from a JSON object or from its array form.
// Internal to kuvo_config.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kuvo-core/config/config.h"

namespace kuvo_core::config::reading {

using Json = nlohmann::json;

// A reading failure: the reader's message and the value it is reported at. The
// caller turns `at` into a position in the compact text.
struct ReadError {
  std::string message;
  const Json* at = nullptr;
};

using Status = std::expected<void, ReadError>;

// "invalid type: {what the value is}, expected {expected}". The value is described by
// its JSON kind only, never by its content.
ReadError invalid_type(const Json& value, std::string_view expected);
ReadError invalid_value(const Json& value, std::string_view what, std::string_view expected);
ReadError duplicate_field(const Json& value, std::string_view key);
ReadError missing_field(const Json& object, std::string_view key);
// "invalid length {n}, expected {record} with [at most] {fields} elements".
ReadError invalid_length(const Json& array, std::string_view record, std::size_t fields, bool exact);
ReadError no_variant(const Json& value, std::string_view enum_name);

// Where a value ends in the compact text written from `root` (keys in byte order, no
// blanks), counted in bytes: what the messages give as the column.
std::size_t end_column(const Json& root, const Json& value);

// Integers as the document writes them: JSON integers only, within [0, max].
enum class IntFit { Ok, NotInteger, Negative, TooLarge };
IntFit fit_uint(const Json& value, std::uint64_t max, std::uint64_t& out);

template <class U>
Status read_uint(const Json& value, U& out, std::string_view name) {
  std::uint64_t v = 0;
  switch (fit_uint(value, std::numeric_limits<U>::max(), v)) {
    case IntFit::Ok: out = static_cast<U>(v); return {};
    case IntFit::NotInteger: return std::unexpected(invalid_type(value, name));
    case IntFit::Negative: return std::unexpected(invalid_value(value, "negative integer", name));
    case IntFit::TooLarge: return std::unexpected(invalid_value(value, "integer out of range", name));
  }
  return {};
}

// The forms of single values, chosen by the member's type.
Status read_value(const Json& value, std::string& out);
Status read_value(const Json& value, bool& out);
Status read_value(const Json& value, std::filesystem::path& out);
Status read_value(const Json& value, std::uint8_t& out);
Status read_value(const Json& value, std::uint16_t& out);
Status read_value(const Json& value, std::uint32_t& out);
Status read_value(const Json& value, std::uint64_t& out);
Status read_value(const Json& value, std::optional<UdpOverTcp>& out);
Status read_value(const Json& value, Listable<std::string>& out);
Status read_value(const Json& value, Listable<std::uint16_t>& out);
Status read_value(const Json& value, Listable<QueryType>& out);

// Records; each is defined beside its RecordSpec.
Status read_value(const Json& value, Config& out);
Status read_value(const Json& value, Log& out);
Status read_value(const Json& value, Dns& out);
Status read_value(const Json& value, DnsServer& out);
Status read_value(const Json& value, DnsRule& out);
Status read_value(const Json& value, Inbound& out);
Status read_value(const Json& value, User& out);
Status read_value(const Json& value, InboundTls& out);
Status read_value(const Json& value, Experimental& out);
Status read_value(const Json& value, CacheFile& out);
Status read_value(const Json& value, StatsApi& out);
Status read_value(const Json& value, Outbound& out);
Status read_value(const Json& value, OutboundTls& out);
Status read_value(const Json& value, OutboundReality& out);
Status read_value(const Json& value, Obfs& out);
Status read_value(const Json& value, CdnSettings& out);
Status read_value(const Json& value, Route& out);
Status read_value(const Json& value, RouteRule& out);
Status read_value(const Json& value, RuleSetSource& out);

// A key that may be null: null leaves it missing.
template <class T>
Status read_value(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = read_value(value, v); !st) return st;
  out = std::move(v);
  return {};
}

// A list: a JSON array only, elements in order.
template <class T>
Status read_value(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    if (auto st = read_value(element, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// One field of a record: its key and how its value is read into the record.
template <class R>
struct Field {
  std::string_view key;
  std::function<Status(const Json&, R&)> read;
};

// A field read by the form of its member's type.
template <class R, class T>
Field<R> field(std::string_view key, T R::*member) {
  return {key, [member](const Json& v, R& r) { return read_value(v, r.*member); }};
}

// An integer field whose expected name differs from its type's ("usize").
template <class R, class U>
Field<R> uint_field(std::string_view key, std::optional<U> R::*member, std::string_view name) {
  return {key, [member, name](const Json& v, R& r) -> Status {
            if (v.is_null()) {
              (r.*member).reset();
              return {};
            }
            U x{};
            if (auto st = read_uint(v, x, name); !st) return st;
            r.*member = x;
            return {};
          }};
}

template <class R>
struct RecordSpec {
  std::string_view name;  // "struct Log"
  std::vector<Field<R>> fields;
  std::size_t required = 0;  // the first `required` fields must be given
  bool array_form = true;    // the record may be written as an array of its fields
  bool full_array = false;   // the array form must give every field

  int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key) return static_cast<int>(i);
    return -1;
  }
};

// Reads one keyed entry into the record: unknown keys are skipped, a key seen before
// is refused. `seen` has one slot per field.
template <class R>
Status read_entry(const RecordSpec<R>& spec, std::string_view key, const Json& value, R& out,
                  std::vector<bool>& seen) {
  const int i = spec.index_of(key);
  if (i < 0) return {};
  if (seen[i]) return std::unexpected(duplicate_field(value, key));
  seen[i] = true;
  return spec.fields[i].read(value, out);
}

// A record from an object (keys in the tree's order, which is byte order) or, where its
// RecordSpec allows it, from an array of its fields in order.
template <class R>
Status read_record(const Json& value, const RecordSpec<R>& spec, R& out) {
  R r{};
  if (value.is_object()) {
    std::vector<bool> seen(spec.fields.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (auto st = read_entry(spec, it.key(), it.value(), r, seen); !st) return st;
    }
    for (std::size_t i = 0; i < spec.required; ++i) {
      if (!seen[i]) return std::unexpected(missing_field(value, spec.fields[i].key));
    }
    out = std::move(r);
    return {};
  }
  if (value.is_array() && spec.array_form) {
    const std::size_t n = value.size();
    const std::size_t fields = spec.fields.size();
    for (std::size_t i = 0; i < n && i < fields; ++i) {
      if (auto st = spec.fields[i].read(value[i], r); !st) return st;
    }
    const std::size_t least = spec.full_array ? fields : spec.required;
    if (n > fields || n < least)
      return std::unexpected(invalid_length(value, spec.name, fields, least == fields));
    out = std::move(r);
    return {};
  }
  return std::unexpected(invalid_type(value, spec.name));
}

// A key of a rule object that is not one of the rule's own, held back for the
// conditions.
using HeldEntry = std::pair<std::string_view, const Json*>;

// Takes the RuleMatch keys among the held-back entries, in the order given; the
// other entries are dropped.
Status read_rule_match(const std::vector<HeldEntry>& held, RuleMatch& out);

// A route rule or a DNS rule: an object only. Its own keys are read as they come;
// every other key is held back and offered to the conditions when the object ends.
template <class R>
Status read_rule(const Json& value, const RecordSpec<R>& own, R& out) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, own.name));
  R r{};
  std::vector<bool> seen(own.fields.size());
  std::vector<HeldEntry> held;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (own.index_of(it.key()) >= 0) {
      if (auto st = read_entry(own, it.key(), it.value(), r, seen); !st) return st;
    } else {
      held.emplace_back(it.key(), &it.value());
    }
  }
  if (auto st = read_rule_match(held, r.match); !st) return st;
  out = std::move(r);
  return {};
}

}  // namespace kuvo_core::config::reading
