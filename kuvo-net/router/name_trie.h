#pragma once
// The succinct name trie of rule-set files: a level-order (LOUDS) trie over the bytes
// of reversed names, kept in the compact form the file stores it in (two bits per node,
// one byte per edge) plus a rank index and select samples for navigation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/engine_error.h"

namespace kuvo_net {

inline constexpr std::string_view kBadNameTrie = "набор правил: испорченный бор имён";

// Marker labels that end a stored key: the name and every name below it at a label
// boundary, or the key as a plain suffix of the name.
inline constexpr std::uint8_t kTrieLabelSubdomains = 0x0A;
inline constexpr std::uint8_t kTrieLabelAnySuffix = 0x0D;
// Wildcard labels of the AdGuard-style item.
inline constexpr std::uint8_t kTrieLabelWildcard = 0x08;
inline constexpr std::uint8_t kTrieLabelStar = '*';

// Calls deeper than this give no match in the wildcard walk.
inline constexpr unsigned kAdguardMaxDepth = 100;

struct NameTrie {
  std::vector<std::uint64_t> leaves;  // bit N: node N ends a key
  std::vector<std::uint64_t> bitmap;  // per node: a 0 bit per child, then a 1 bit
  std::vector<std::uint8_t> labels;   // labels[i]: the edge into node i + 1
  std::vector<std::uint32_t> rank;    // ones before each bitmap word, then the total
  std::vector<std::uint32_t> select;  // position of the 1st, 33rd, 65th ... 1 bit
  std::uint32_t nodes = 0;
};

// Checks that the parts fit together and builds the navigation index; Protocol
// kBadNameTrie otherwise.
kuvo_common::EngineResult<NameTrie> build_name_trie(std::vector<std::uint64_t> leaves,
                                                    std::vector<std::uint64_t> bitmap,
                                                    std::vector<std::uint8_t> labels);

// The text written backwards by characters: each UTF-8 sequence keeps its byte order
// (bytes that are not valid UTF-8 count as one character each).
std::string reverse_name(std::string_view name);

bool name_trie_contains(const NameTrie& trie, std::string_view reversed_name);

// What one wildcard walk cost, for tests that check it stays bounded.
struct AdguardWalkStats {
  std::uint64_t steps = 0;  // child labels looked at plus split points tried
};

// The wildcard walk of the AdGuard-style item. Bounded in time: a (node, position)
// state that has failed once is not walked again.
bool adguard_trie_matches(const NameTrie& trie, std::string_view key, AdguardWalkStats* stats = nullptr);

}  // namespace kuvo_net
