/*
 * Normalises rule entries into the sets and lists of a matcher and tests names against them.
 * Entries are lower-cased when added but the tested name is not, so callers must pass it in lower
 * case already.
 */
#include "kuvo-net/router/domain.h"

#include "kuvo-common/unicode.h"

namespace kuvo_net {

std::string lowercase_copy(std::string_view text) {
  std::string out(kuvo_common::trim_unicode_space(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

void insert_name(NameSet& set, std::string name) { set.insert(std::move(name)); }

void add_domain_name(DomainMatcher& m, std::string_view entry) {
  insert_name(m.exact_names, lowercase_copy(entry));
}

void add_domain_suffix(DomainMatcher& m, std::string_view entry) {
  std::string s = lowercase_copy(entry);
  if (s.empty()) return;
  if (s.front() == '.') {
    insert_name(m.dotted_suffixes, std::move(s));
  } else {
    m.plain_suffixes.push_back(std::move(s));
  }
}

void add_domain_keyword(DomainMatcher& m, std::string_view entry) {
  m.keywords.push_back(lowercase_copy(entry));
}

bool domain_matches(const DomainMatcher& m, std::string_view name) {
  if (m.exact_names.contains(name)) return true;
  if (!m.dotted_suffixes.empty() && !name.empty()) {
    // Looks up the tail from each dot: a.example.com tries .example.com, then .com. The name
    // example.com tries only .com, so the suffix .example.com does not cover it.
    for (std::size_t i = name.find('.'); i != std::string_view::npos; i = name.find('.', i + 1)) {
      if (m.dotted_suffixes.contains(name.substr(i))) return true;
    }
  }
  for (const std::string& s : m.plain_suffixes) {
    if (name.ends_with(s)) return true;
  }
  for (const std::string& k : m.keywords) {
    if (name.find(k) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kuvo_net
