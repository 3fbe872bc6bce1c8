/*
 * Turns a list of keys into the three arrays that build_name_trie takes, by growing a pointer trie
 * byte by byte and then numbering its nodes breadth first.
 */
#pragma once
// Builds the level-order parts of a name trie from a list of keys, for tests.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kuvo-net/router/name_trie.h"

namespace kuvo_net::testing {

struct TrieParts {
  std::vector<std::uint64_t> leaves;
  std::vector<std::uint64_t> bitmap;
  std::vector<std::uint8_t> labels;
};

inline TrieParts trie_parts(const std::vector<std::string>& keys) {
  struct Node {
    // The ordered map emits labels in ascending byte order, whatever the order of the keys.
    std::map<std::uint8_t, std::unique_ptr<Node>> children;
    bool leaf = false;
  };
  Node root;
  for (const std::string& k : keys) {
    Node* n = &root;
    for (char c : k) {
      auto& child = n->children[static_cast<std::uint8_t>(c)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->leaf = true;
  }
  TrieParts p;
  std::vector<const Node*> queue{&root};
  std::uint64_t bit = 0;
  const auto set_bit = [](std::vector<std::uint64_t>& v, std::uint64_t pos) {
    if (v.size() <= pos / 64) v.resize(pos / 64 + 1, 0);
    v[pos / 64] |= std::uint64_t{1} << (pos % 64);
  };
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Node* n = queue[i];
    if (n->leaf) set_bit(p.leaves, i);
    for (const auto& [label, child] : n->children) {
      p.labels.push_back(label);
      queue.push_back(child.get());
      ++bit;  // a 0 bit
    }
    // A 1 bit closes the node's run of 0 bits, one per child. Keys "a" and "b" give bits
    // 0,0,1,1,1, so bitmap is 0x1C, leaves is 0x6 (nodes 1 and 2) and labels is "ab".
    set_bit(p.bitmap, bit++);
  }
  return p;
}

inline NameTrie make_trie(const std::vector<std::string>& keys) {
  TrieParts p = trie_parts(keys);
  return *build_name_trie(p.leaves, p.bitmap, p.labels);
}

}  // namespace kuvo_net::testing
