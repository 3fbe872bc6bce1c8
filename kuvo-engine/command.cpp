#include "kuvo-engine/command.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "kuvo-common/log.h"
#include "kuvo-common/unicode.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

namespace {

constexpr kuvo_common::Logger kLog{"kuvoengine"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReload = "reload";
constexpr std::size_t kMaxArrayTexts = 2;

using json = nlohmann::json;

// Builds a Command straight from the reader's events, so that a repeated key is seen
// (a tree keeps only its last value) and unknown values are skipped without a copy.
class CommandReader final : public nlohmann::json_sax<json> {
 public:
  std::expected<Command, std::string> result() {
    if (!error_.empty()) return std::unexpected(error_);
    return command_;
  }

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("boolean"); }
  bool number_integer(number_integer_t) override { return value("integer"); }
  bool number_unsigned(number_unsigned_t) override { return value("integer"); }
  bool number_float(number_float_t, const string_t&) override { return value("floating point number"); }
  bool binary(binary_t&) override { return value("binary"); }

  bool string(string_t& text) override {
    if (depth_ == 0) return fail("invalid type: string, expected a command object or array");
    if (depth_ > 1) return true;
    if (form_ == Form::Object) {
      if (field_) *field_ = text;
      return true;
    }
    if (array_items_ == kMaxArrayTexts) return fail("invalid length, expected an array of at most 2 texts");
    (array_items_ == 0 ? command_.cmd : command_.config) = text;
    ++array_items_;
    return true;
  }

  bool start_object(std::size_t) override { return open(Form::Object, "map"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Form::Array, "sequence"); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ > 1) return true;
    if (!keys_.insert(name).second) return fail(fmt::format("duplicate field `{}`", name));
    field_ = name == "cmd" ? &command_.cmd : name == "config" ? &command_.config : nullptr;
    field_name_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = without_exception_id(e.what());
    return false;
  }

 private:
  enum class Form { Object, Array };

  // A value other than a text where the command wants one.
  bool value(std::string_view type) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a command object or array", type));
    if (depth_ > 1) return true;
    if (form_ == Form::Object && !field_) return true;
    return fail(fmt::format("invalid type: {}, expected a string{}", type, where()));
  }

  bool open(Form form, std::string_view type) {
    if (depth_ == 0) {
      form_ = form;
    } else if (depth_ == 1 && (form_ == Form::Array || field_)) {
      return fail(fmt::format("invalid type: {}, expected a string{}", type, where()));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::string where() const {
    if (form_ == Form::Object) return fmt::format(" for `{}`", field_name_);
    return fmt::format(" for element {}", array_items_ + 1);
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

  Command command_;
  Form form_ = Form::Object;
  int depth_ = 0;
  std::size_t array_items_ = 0;
  std::set<std::string> keys_;
  std::string* field_ = nullptr;
  std::string field_name_;
  std::string error_;
};

}  // namespace

std::expected<Command, std::string> parse_command(std::string_view text) {
  CommandReader reader;
  json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  return reader.result();
}

std::optional<std::expected<Command, std::string>> read_command_line(std::string_view line) {
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  line = kuvo_common::trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  return parse_command(line);
}

std::optional<std::string> handle_command_line(std::string_view line) {
  auto read = read_command_line(line);
  if (!read) return std::nullopt;
  if (!*read) {
    const std::string text = fmt::format("строка не разобралась: {}", read->error());
    kLog.warn("{}", text);
    send_status(false, ReportKind::Protocol, text);
    return std::nullopt;
  }
  if ((*read)->cmd == kReload) return std::move((*read)->config);
  const std::string text = fmt::format("непонятная просьба: {}", (*read)->cmd);
  kLog.warn("{}", text);
  send_status(false, ReportKind::Protocol, text);
  return std::nullopt;
}

}  // namespace kuvoengine
