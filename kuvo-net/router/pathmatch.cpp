/*
 * Compiles a process path pattern into one of three forms and tests paths against it. Two fixed
 * regex shapes become plain prefix or file-name comparisons; other patterns go to RE2. The plain
 * forms read only the lowered path and the RE2 form only the original, so callers of matches must
 * pass both spellings of the same path.
 */
#include "kuvo-net/router/pathmatch.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvo_net {

using kuvo_common::EngineError;

namespace {

constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
constexpr std::string_view kPrefixHead = "(?i)^";
constexpr std::string_view kPrefixTail = ".*";
constexpr std::string_view kBasenameHead = "(?i)(?:^|";
constexpr std::string_view kBasenameTail = "$";

bool is_single_char(std::string_view s) {
  auto d = kuvo_common::decode_utf8_at(s);
  return d ? d->length == s.size() : s.size() == 1;
}

// Recognises (?i)^/opt/app/.* as the prefix /opt/app/ and (?i)(?:^|/)curl$ as the separator / with
// the name curl. Literals are lower-cased because both shapes ignore case.
std::optional<PathRegexMatcher::Form> literal_form(std::string_view p) {
  if (p.starts_with(kPrefixHead) && p.ends_with(kPrefixTail) &&
      p.size() >= kPrefixHead.size() + kPrefixTail.size()) {
    auto lit =
        regex_literal(p.substr(kPrefixHead.size(), p.size() - kPrefixHead.size() - kPrefixTail.size()));
    if (lit) return PathRegexMatcher::Prefix{kuvo_common::to_lower_unicode(*lit)};
  }
  if (p.starts_with(kBasenameHead) && p.ends_with(kBasenameTail)) {
    // The subtraction cannot wrap: the head ends in | and the tail is $, so the two cannot
    // overlap.
    std::string_view rest =
        p.substr(kBasenameHead.size(), p.size() - kBasenameHead.size() - kBasenameTail.size());
    // An escaped parenthesis as separator is cut after its backslash; regex_literal refuses that
    // piece and the pattern goes to RE2.
    const std::size_t close = rest.find(')');
    if (close != std::string_view::npos) {
      auto sep = regex_literal(rest.substr(0, close));
      auto lit = regex_literal(rest.substr(close + 1));
      if (sep && lit && is_single_char(*sep)) {
        return PathRegexMatcher::Basename{kuvo_common::to_lower_unicode(*sep),
                                          kuvo_common::to_lower_unicode(*lit)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> regex_literal(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Only an escaped metacharacter is literal text. A class such as \d, or a backslash at the
      // end, makes the pattern no literal.
      if (i + 1 >= pattern.size() || kMeta.find(pattern[i + 1]) == std::string_view::npos)
        return std::nullopt;
      out.push_back(pattern[++i]);
    } else if (kMeta.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

kuvo_common::EngineResult<PathRegexMatcher> PathRegexMatcher::compile(std::string_view pattern) {
  if (auto form = literal_form(pattern)) return PathRegexMatcher(std::move(*form));
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return std::unexpected(EngineError::config(fmt::format("invalid process_path_regex: {}", re->error())));
  }
  return PathRegexMatcher(Expression{std::move(re)});
}

bool PathRegexMatcher::matches(std::string_view path, std::string_view lowered) const {
  if (const auto* p = std::get_if<Prefix>(&form_)) return lowered.starts_with(p->literal);
  if (const auto* b = std::get_if<Basename>(&form_)) {
    // The ^ alternative of the pattern: the whole path is the name, with no separator before it.
    if (lowered == b->literal) return true;
    if (!lowered.ends_with(b->literal)) return false;
    // For curl, /usr/bin/curl leaves /usr/bin/, which ends in the separator, while /usr/bin/mycurl
    // leaves /usr/bin/my and fails.
    return lowered.substr(0, lowered.size() - b->literal.size()).ends_with(b->separator);
  }
  const auto& e = std::get<Expression>(form_);
  // The expression may match anywhere in the path unless it anchors itself.
  return re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *e.re);
}

}  // namespace kuvo_net
