/*
 * Reads one JSON record straight into the caller's targets while nlohmann's SAX parser runs,
 * without building a tree. read_record feeds the events to RecordReader, which uses the nesting
 * depth to tell the record's own values from the contents of skipped ones. A container bound for a
 * JsonText field goes event by event to JsonTextWriter, which takes over until that container
 * closes. Values are stored as they arrive, so a fault later in the text leaves earlier targets
 * changed. The first fault stops the parse, and its text is what the caller gets.
 */
#include "kuvo-common/json/record_reader.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-common/unicode.h"

namespace kuvo_common {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using json = nlohmann::json;

// Writes a captured value back as compact text while its events arrive.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void scalar(std::string_view text) {
    separate();
    out_ += text;
  }
  void key(const std::string& name) {
    // Each open container has a flag in firsts_ that is true until something is written in it. For
    // {"a":1,"b":2} the flag is true at a, so no comma is written, and false at b, which gets one.
    if (!firsts_.back()) out_ += ',';
    firsts_.back() = false;
    // Non-ASCII letters stay as they are, and invalid UTF-8 becomes a replacement character, where
    // the default handler would throw.
    out_ += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    out_ += ':';
    after_key_ = true;
  }
  void open(char bracket) {
    separate();
    out_ += bracket;
    firsts_.push_back(true);
  }
  // True when the outermost container is closed and the value is complete.
  bool close(char bracket) {
    out_ += bracket;
    firsts_.pop_back();
    return firsts_.empty();
  }

 private:
  // An array element after the first one gets a comma; an object's value follows its key.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost bracket has no container around it, hence no flag to look at.
    if (firsts_.empty()) return;
    if (!firsts_.back()) out_ += ',';
    firsts_.back() = false;
  }

  std::string& out_;
  std::vector<bool> firsts_;
  bool after_key_ = false;
};

using Target = decltype(RecordField::target);

// Whether a value went to a field of its own type.
constexpr auto kNoTypedTarget = [](Target) { return false; };

// The closure holds value by reference, so it must run while value is alive. It returns false and
// writes nothing when the target points to another type.
template <typename T>
auto assign_to(const T& value) {
  return [&value](Target target) {
    auto* slot = std::get_if<T*>(&target);
    if (slot) **slot = value;
    return slot != nullptr;
  };
}

class RecordReader final : public nlohmann::json_sax<json> {
 public:
  RecordReader(RecordShape shape, std::span<const RecordField> fields) : shape_(shape), fields_(fields) {}

  std::expected<void, std::string> result() const {
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }

  bool null() override {
    return scalar(
        "null", [] { return std::string("null"); }, kNoTypedTarget);
  }

  bool boolean(bool value) override {
    return scalar(
        "boolean", [value] { return std::string(value ? "true" : "false"); }, assign_to(value));
  }

  bool number_unsigned(number_unsigned_t value) override {
    return scalar(
        "integer", [value] { return std::to_string(value); },
        [value](Target target) {
          if (assign_to<std::uint64_t>(value)(target) || assign_to(static_cast<double>(value))(target))
            return true;
          auto* slot = std::get_if<std::int64_t*>(&target);
          // Above 9223372036854775807 a signed field can't hold the value, so the number is
          // refused as a type fault instead of wrapping to a negative one.
          if (!slot || value > static_cast<std::uint64_t>(INT64_MAX)) return false;
          **slot = static_cast<std::int64_t>(value);
          return true;
        });
  }

  // The reader reports only negative integers here; others come as unsigned.
  bool number_integer(number_integer_t value) override {
    return scalar(
        "negative integer", [value] { return std::to_string(value); },
        [value](Target target) {
          return assign_to<std::int64_t>(value)(target) || assign_to(static_cast<double>(value))(target);
        });
  }

  // The number's own spelling is kept for a JsonText field, so 2.50 stays 2.50 rather than
  // becoming 2.5.
  bool number_float(number_float_t value, const string_t& written) override {
    return scalar(
        "floating point number", [&written] { return written; }, assign_to<double>(value));
  }

  bool binary(binary_t&) override {
    return scalar(
        "binary", [] { return std::string(); }, kNoTypedTarget);
  }

  bool string(string_t& value) override {
    return scalar(
        "string", [&value] { return quoted(value); }, assign_to(value));
  }

  bool start_object(std::size_t) override { return open(Form::Object, '{', "map"); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open(Form::Array, '[', "sequence"); }
  bool end_array() override { return close(']'); }

  bool key(string_t& name) override {
    if (writer_) return writer_->key(name), true;
    // Keys inside a skipped value are not checked, so one given twice there is no fault. At the
    // record's own level even unknown keys must be unique.
    if (depth_ > 1) return true;
    if (!keys_.insert(name).second) return fail(fmt::format("duplicate field `{}`", name));
    // Forget the field of the previous key, or the value of an unknown key would go there.
    field_ = nullptr;
    for (const RecordField& field : fields_) {
      if (field.name == name) field_ = &field;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = without_exception_id(e.what());
    return false;
  }

 private:
  enum class Form { Object, Array };

  static std::string_view expected_of(Target target) {
    if (std::holds_alternative<std::string*>(target)) return "a string";
    if (std::holds_alternative<bool*>(target)) return "a boolean";
    if (std::holds_alternative<std::int64_t*>(target)) return "a signed 64-bit integer";
    if (std::holds_alternative<double*>(target)) return "a number";
    return "an unsigned 64-bit integer";
  }

  // The field that a value at the record's own level goes to: null for a skipped key.
  // In the array form each value takes the next field.
  std::expected<const RecordField*, std::string> slot() {
    if (form_ == Form::Object) return field_;
    // Checked before the index is used: with four fields, a fifth value fails here.
    if (array_items_ == fields_.size()) {
      return std::unexpected(
          fmt::format("invalid length, expected an array of at most {} {}", fields_.size(), shape_.items));
    }
    field_ = &fields_[array_items_++];
    return field_;
  }

  static std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // A value that is no container: written into a kept value, given to its field (typed,
  // or kept as text), skipped, or a type fault.
  template <typename Text, typename Assign>
  bool scalar(std::string_view type, Text text, Assign assign) {
    // The writer comes first because depth_ stays at 1 while a value is being kept; the checks
    // below would take its contents for the record's own values.
    if (writer_) return writer_->scalar(text()), true;
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", type, shape_.expected));
    if (depth_ > 1) return true;
    const auto field = slot();
    if (!field) return fail(field.error());
    if (*field == nullptr) return true;
    const Target target = (*field)->target;
    if (assign(target)) return true;
    // A JsonText field takes any scalar as text, and gets here because no typed assignment matches
    // it.
    if (auto* raw = std::get_if<JsonText*>(&target)) {
      (*raw)->text = text();
      return true;
    }
    return fail(fmt::format("invalid type: {}, expected {}{}", type, expected_of(target), where()));
  }

  bool open(Form form, char bracket, std::string_view type) {
    if (writer_) return writer_->open(bracket), true;
    if (depth_ == 0) {
      form_ = form;
    } else if (depth_ == 1) {
      const auto field = slot();
      if (!field) return fail(field.error());
      if (*field != nullptr) {
        auto* raw = std::get_if<JsonText*>(&(*field)->target);
        if (!raw)
          return fail(
              fmt::format("invalid type: {}, expected {}{}", type, expected_of((*field)->target), where()));
        (*raw)->text.clear();
        // The writer only appends to this text, which is why the old content, "null" by default,
        // had to be cleared.
        writer_.emplace((*raw)->text);
        writer_->open(bracket);
        return true;
      }
    }
    ++depth_;
    return true;
  }

  bool close(char bracket) {
    // Brackets of a kept value were not counted in depth_, so closing them must not lower it.
    if (writer_) {
      if (writer_->close(bracket)) writer_.reset();
      return true;
    }
    --depth_;
    return true;
  }

  std::string where() const {
    if (form_ == Form::Object) return fmt::format(" for `{}`", field_->name);
    // slot() has already moved array_items_ on, so elements count from one: the null in [1,null]
    // is element 2.
    return fmt::format(" for element {}", array_items_);
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // "[json.exception.parse_error.101] parse error at …" → "parse error at …".
  static std::string without_exception_id(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
      const std::size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
  }

  RecordShape shape_;
  std::span<const RecordField> fields_;
  Form form_ = Form::Object;
  // 0 before the record opens, 1 among its own values, more inside a skipped container.
  int depth_ = 0;
  std::size_t array_items_ = 0;
  std::set<std::string, std::less<>> keys_;
  // Null while the current key is one to skip.
  const RecordField* field_ = nullptr;
  std::optional<JsonTextWriter> writer_;
  std::string error_;
};

}  // namespace

std::expected<void, std::string> read_record(std::string_view text, RecordShape shape,
                                             std::span<const RecordField> fields) {
  RecordReader reader(shape, fields);
  // The last argument makes the parser refuse anything but white space after the value. The
  // returned bool is not needed, since a fault leaves its text in error_.
  json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  return reader.result();
}

std::string_view record_line_body(std::string_view line) {
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  return trim_unicode_space(line);
}

}  // namespace kuvo_common
