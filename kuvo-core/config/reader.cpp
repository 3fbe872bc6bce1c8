/*
 * Turns single JSON values into typed members and builds the errors for those that do not fit. A
 * read_value overload checks the value's kind, then either writes the member or returns a
 * ReadError holding a message and a pointer to the offending node. end_column later finds that
 * node by its address, so the tree must stay alive and in place until the column has been worked
 * out. Unions and one-or-many values go through the fit_ helpers, which answer only yes or no, so
 * a fault inside them is reported against the whole value.
 */
#include "kuvo-core/config/reader.h"

#include <fmt/format.h>

namespace kuvo_core::config::reading {

namespace {

// What a value is, by kind only: the document may hold secrets, so its content
// never reaches a message.
std::string_view describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

// Counts bytes with quotes and escapes included: the three characters a"b are written as "a\"b"
// and count 6. The replace handler keeps malformed UTF-8 from throwing here.
std::size_t text_size(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// Walks the compact text of `node` from `pos`; true once `target` has been passed,
// with `pos` just after it.
bool locate(const Json& node, const Json& target, std::size_t& pos) {
  // For {"log":{"level":1}} and the value 1: the brace makes 1, "log" and its colon 7, the inner
  // brace 8, "level" and its colon 16, the digit 17, so the column is 17.
  if (node.is_object() || node.is_array()) {
    ++pos;  // opening bracket
    bool first = true;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!first) ++pos;  // comma
      first = false;
      // The key is wrapped in a Json so that its quotes and escapes are counted as they are
      // written.
      if (node.is_object()) pos += text_size(Json(it.key())) + 1;  // key and colon
      if (locate(it.value(), target, pos)) return true;
    }
    ++pos;  // closing bracket
  } else {
    pos += text_size(node);
  }
  // Compares addresses, not contents, since equal values may occur several times. A container
  // matches only after its closing bracket, so a missing field is placed at the end of its object.
  return &node == &target;
}

// The single form is tried first, then the array. For ports, 443 is held as one and [80, 443] as a
// list, while [443, "x"] fails at the whole array and leaves `out` untouched. An empty array is an
// empty list.
template <class T, class Fit>
Status read_listable(const Json& value, Listable<T>& out, Fit fit) {
  if (T one{}; fit(value, one)) {
    out = Listable<T>::one(std::move(one));
    return {};
  }
  if (value.is_array()) {
    std::vector<T> items;
    items.reserve(value.size());
    for (const Json& element : value) {
      T item{};
      if (!fit(element, item)) return std::unexpected(no_variant(value, "Listable"));
      items.push_back(std::move(item));
    }
    out = Listable<T>::list(std::move(items));
    return {};
  }
  return std::unexpected(no_variant(value, "Listable"));
}

bool fit_text(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool fit_port(const Json& value, std::uint16_t& out) {
  std::uint64_t v = 0;
  if (fit_uint(value, 0xFFFF, v) != IntFit::Ok) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// A string of digits stays text: "28" is held as a name, and only the JSON integer 28 as a number.
bool fit_query_type(const Json& value, QueryType& out) {
  if (std::uint16_t number = 0; fit_port(value, number)) {
    out = number;
    return true;
  }
  if (std::string text; fit_text(value, text)) {
    out = std::move(text);
    return true;
  }
  return false;
}

// The object form of `udp_over_tcp`; false on any fault, which the caller reports as
// the union's message.
bool fit_udp_over_tcp_object(const Json& value, UdpOverTcpObject& out) {
  // "enabled" is required: an object without it fits no variant, even if its version is good.
  bool have_enabled = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "enabled") {
      if (!it.value().is_boolean()) return false;
      out.enabled = it.value().get<bool>();
      have_enabled = true;
    } else if (it.key() == "version") {
      // A null version counts as not given, whereas a null "enabled" is refused above.
      if (it.value().is_null()) continue;
      std::uint64_t v = 0;
      if (fit_uint(it.value(), 0xFF, v) != IntFit::Ok) return false;
      out.version = static_cast<std::uint8_t>(v);
    }
  }
  return have_enabled;
}

}  // namespace

ReadError invalid_type(const Json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected), &value};
}

ReadError invalid_value(const Json& value, std::string_view what, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", what, expected), &value};
}

ReadError duplicate_field(const Json& value, std::string_view key) {
  return {fmt::format("duplicate field `{}`", key), &value};
}

ReadError missing_field(const Json& object, std::string_view key) {
  return {fmt::format("missing field `{}`", key), &object};
}

ReadError invalid_length(const Json& array, std::string_view record, std::size_t fields, bool exact) {
  return {fmt::format("invalid length {}, expected {} with {}{} elements", array.size(), record,
                      exact ? "" : "at most ", fields),
          &array};
}

ReadError no_variant(const Json& value, std::string_view enum_name) {
  return {fmt::format("data did not match any variant of untagged enum {}", enum_name), &value};
}

// A value that is not a node of `root` itself, such as a copy, yields the length of the whole
// text.
std::size_t end_column(const Json& root, const Json& value) {
  std::size_t pos = 0;
  locate(root, value, pos);
  return pos;
}

// `out` is written only when the result is Ok.
IntFit fit_uint(const Json& value, std::uint64_t max, std::uint64_t& out) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const std::uint64_t v = *value.get_ptr<const Json::number_unsigned_t*>();
      if (v > max) return IntFit::TooLarge;
      out = v;
      return IntFit::Ok;
    }
    case Json::value_t::number_integer: {
      // The parser gives negative numbers (and -0) this kind; trees built in code
      // may hold positive ones too.
      const std::int64_t v = *value.get_ptr<const Json::number_integer_t*>();
      // Tested before the cast, which would turn -1 into a huge number and report it as too large.
      if (v < 0) return IntFit::Negative;
      if (static_cast<std::uint64_t>(v) > max) return IntFit::TooLarge;
      out = static_cast<std::uint64_t>(v);
      return IntFit::Ok;
    }
    default: return IntFit::NotInteger;
  }
}

Status read_value(const Json& value, std::string& out) {
  if (!fit_text(value, out)) return std::unexpected(invalid_type(value, "a string"));
  return {};
}

Status read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read_value(const Json& value, std::filesystem::path& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "path string"));
  out = value.get_ref<const std::string&>();
  return {};
}

Status read_value(const Json& value, std::uint8_t& out) { return read_uint(value, out, "u8"); }
Status read_value(const Json& value, std::uint16_t& out) { return read_uint(value, out, "u16"); }
Status read_value(const Json& value, std::uint32_t& out) { return read_uint(value, out, "u32"); }
Status read_value(const Json& value, std::uint64_t& out) { return read_uint(value, out, "u64"); }

// As a non-template, this overload is preferred to the header's template for optional members, so
// null has to be handled here.
Status read_value(const Json& value, std::optional<UdpOverTcp>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_boolean()) {
    out = UdpOverTcpFlag{value.get<bool>()};
    return {};
  }
  if (UdpOverTcpObject object; value.is_object() && fit_udp_over_tcp_object(value, object)) {
    out = object;
    return {};
  }
  return std::unexpected(no_variant(value, "UdpOverTcp"));
}

Status read_value(const Json& value, Listable<std::string>& out) {
  return read_listable(value, out, fit_text);
}
// A port out of range, such as 70000, gets the Listable message here, not the u16 one.
Status read_value(const Json& value, Listable<std::uint16_t>& out) {
  return read_listable(value, out, fit_port);
}
Status read_value(const Json& value, Listable<QueryType>& out) {
  return read_listable(value, out, fit_query_type);
}

}  // namespace kuvo_core::config::reading
