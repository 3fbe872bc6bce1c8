/*
 * Parses JSON with a check for repeated keys and holds the dump settings shared by the record
 * writers. The parser sends its events to StrictTreeBuilder, which tracks the keys of the open
 * objects and passes accepted events on to the library's builder. A refused event stops the parse,
 * and parse_strict turns the stored message into a RecordError.
 */
#include "src/core/records/strict_json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace kuvo_client {

namespace {

using json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The library's tree builder, stopped at the first key that its object already holds.
class StrictTreeBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

  // With false the base reports an error through its return value and does not throw.
  explicit StrictTreeBuilder(json& tree) : Base(tree, false) {}

  // Each open object has its own set, the innermost last. In {"a": {"a": 1}, "a": 2} the inner a
  // is accepted and the second outer a is refused.
  bool start_object(std::size_t size) {
    keys_.emplace_back();
    return Base::start_object(size);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(json::string_t& name) {
    if (!keys_.back().insert(name).second) {
      error_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    return Base::key(name);
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    // The first message wins, so a later error cannot replace it.
    if (error_.empty()) error_ = e.what();
    return Base::parse_error(position, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  std::vector<std::set<std::string, std::less<>>> keys_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, RecordError> parse_strict(std::string_view text) {
  json tree;
  StrictTreeBuilder builder(tree);
  // The builder hides the base methods and does not override them, so the parser must be given the
  // derived type. The last argument makes text after the value an error, as in "1 2".
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true))
    return std::unexpected(RecordError{builder.error().empty() ? "parse error" : builder.error()});
  return tree;
}

std::string_view without_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  return bytes;
}

// With replace, bytes that are not valid UTF-8 come out as U+FFFD; the library's default handler
// would throw.
std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An indent of -1 selects the one-line form.
std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kuvo_client
