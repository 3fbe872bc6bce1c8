#pragma once
// Domain conditions of configuration rules: exact names, dotted suffixes, plain
// suffixes and keywords, tested against a flow's name byte for byte.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kuvo_net {

// A hash set of names that looks names up by string_view without copying them.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

struct DomainMatcher {
  std::vector<std::string> plain_suffixes;  // "example.com": any byte boundary
  std::vector<std::string> keywords;        // substrings; an empty one matches every name
  NameSet exact_names;
  NameSet dotted_suffixes;  // ".example.com", kept with the dot
};

// Unicode white space trimmed from both ends, ASCII letters lower-cased, every other
// character kept.
std::string lowercase_copy(std::string_view text);

// Inserts the name; an equal name already there leaves the set as it is.
void insert_name(NameSet& set, std::string name);

// Adds configuration entries, normalised with lowercase_copy. Suffixes that are empty
// after trimming are dropped; empty names and keywords are kept.
void add_domain_name(DomainMatcher& m, std::string_view entry);
void add_domain_suffix(DomainMatcher& m, std::string_view entry);
void add_domain_keyword(DomainMatcher& m, std::string_view entry);

bool domain_matches(const DomainMatcher& m, std::string_view name);

}  // namespace kuvo_net
