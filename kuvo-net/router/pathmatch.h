#pragma once
// Process-path patterns of rules. The two common shapes of case-insensitive patterns
// (a directory prefix, a file name after a separator) are matched by comparing
// Unicode-lower-cased text; every other pattern goes to RE2.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kuvo-common/engine_error.h"

namespace re2 {
class RE2;
}

namespace kuvo_net {

class PathRegexMatcher {
 public:
  struct Prefix {
    std::string literal;  // lower-cased
  };
  struct Basename {
    std::string separator;  // one character, lower-cased, as UTF-8
    std::string literal;    // lower-cased
  };
  struct Expression {
    std::shared_ptr<const re2::RE2> re;
  };
  using Form = std::variant<Prefix, Basename, Expression>;

  // Picks the form for a pattern text; Config error "invalid process_path_regex: {}"
  // with RE2's error text when the pattern does not compile.
  static kuvo_common::EngineResult<PathRegexMatcher> compile(std::string_view pattern);

  const Form& form() const { return form_; }

  // `lowered` is to_lower_unicode(path), computed once per path by the caller.
  bool matches(std::string_view path, std::string_view lowered) const;

 private:
  explicit PathRegexMatcher(Form form) : form_(std::move(form)) {}
  Form form_;
};

// When the pattern is only ordinary characters and backslash pairs whose second
// character is one of "\.+*?()|[]{}^$", the literal text it matches.
std::optional<std::string> regex_literal(std::string_view pattern);

}  // namespace kuvo_net
