/*
 * Checks and indexes a stored trie, then walks it byte by byte. Nodes are numbered level by level,
 * with the root as 0, and there are no child pointers: rank1 and select1 turn bitmap positions
 * into node numbers and back, using the index that build_name_trie fills. The plain lookup follows
 * a single path, while the wildcard walk also tries every split of the key at a wildcard and
 * remembers the states that failed.
 */
#include "kuvo-net/router/name_trie.h"

#include <bit>
#include <unordered_set>

#include "kuvo-common/unicode.h"

namespace kuvo_net {

using kuvo_common::EngineError;

namespace {

constexpr std::uint32_t kSelectSampleEvery = 32;

bool test_bit(const std::vector<std::uint64_t>& words, std::uint64_t pos) {
  return (words[pos / 64] >> (pos % 64)) & 1;
}

// Number of 1 bits in positions [0, pos).
std::uint64_t rank1(const NameTrie& t, std::uint64_t pos) {
  const std::uint64_t w = pos / 64;
  const unsigned b = pos % 64;
  std::uint64_t r = t.rank[w];
  // When pos is the very end of the bitmap, b is 0 and w names the extra total in rank, so
  // skipping this line also avoids reading past the last word.
  if (b != 0) r += std::popcount(t.bitmap[w] & ((std::uint64_t{1} << b) - 1));
  return r;
}

// Position of the 1 bit with number k (counted from 0); k < nodes.
std::uint64_t select1(const NameTrie& t, std::uint64_t k) {
  // The sample gives the word of the nearest sampled 1 bit at or before number k; the scan then
  // moves on to the word that holds bit k itself.
  std::uint64_t w = t.select[k / kSelectSampleEvery] / 64;
  while (w + 1 < t.bitmap.size() && t.rank[w + 1] <= k) ++w;
  std::uint64_t word = t.bitmap[w];
  // Each round clears the lowest 1 bit until the wanted one is lowest. With word 10110 in binary
  // and left = 1, 10100 remains and the answer is bit 2.
  for (std::uint64_t left = k - t.rank[w]; left > 0; --left) word &= word - 1;
  return w * 64 + std::countr_zero(word);
}

// Where node n's child list starts.
std::uint64_t child_list_start(const NameTrie& t, std::uint64_t n) {
  // A list begins just after the 1 bit that closes the previous node's list. With bits 0 0 1 1 1,
  // node 1 starts at position 3, because the first 1 bit is at 2.
  return n == 0 ? 0 : select1(t, n - 1) + 1;
}

bool is_leaf(const NameTrie& t, std::uint64_t n) { return test_bit(t.leaves, n); }

struct Child {
  std::uint64_t node;
  std::uint8_t label;
};

// Iterates the child list of node n: call next() until it gives false.
class Children {
 public:
  Children(const NameTrie& t, std::uint64_t n) : t_(t), n_(n), pos_(child_list_start(t, n)) {}
  bool next(Child& out) {
    if (test_bit(t_.bitmap, pos_)) return false;
    // Before pos_ stand the n_ 1 bits that closed the earlier lists, so pos_ - n_ counts the edges
    // before this one, which is its label index.
    out.label = t_.labels[pos_ - n_];
    // The number of 0 bits up to and including pos_. Each 0 bit introduces one node and the root
    // has none, so the count is the child's own number.
    out.node = pos_ + 1 - rank1(t_, pos_ + 1);
    ++pos_;
    return true;
  }

 private:
  const NameTrie& t_;
  std::uint64_t n_;
  std::uint64_t pos_;
};

}  // namespace

kuvo_common::EngineResult<NameTrie> build_name_trie(std::vector<std::uint64_t> leaves,
                                                    std::vector<std::uint64_t> bitmap,
                                                    std::vector<std::uint8_t> labels) {
  const auto bad = [] { return std::unexpected(EngineError::protocol(std::string(kBadNameTrie))); };
  if (bitmap.empty()) return bad();
  std::uint64_t ones = 0;
  std::uint64_t last = 0;
  bool any = false;
  for (std::size_t i = 0; i < bitmap.size(); ++i) {
    // Skipped so that last stays at the highest 1 bit; zero words after it are padding.
    if (bitmap[i] == 0) continue;
    ones += std::popcount(bitmap[i]);
    last = i * 64 + 63 - std::countl_zero(bitmap[i]);
    any = true;
  }
  // A tree of n nodes has n 1 bits and n - 1 0 bits, so its last 1 bit is at 2n - 2. Bits 0 0 1 1
  // 1 give ones = 3 and last = 4, and 4 - 3 + 1 = 2 labels are required.
  if (!any || ones * 2 != last + 2 || labels.size() != last - ones + 1) return bad();
  // Keeps bitmap positions, which reach 2 * ones - 2, within the 32-bit index entries.
  if (ones > UINT32_MAX / 2) return bad();

  NameTrie t;
  t.nodes = static_cast<std::uint32_t>(ones);
  const std::size_t leaf_words = (ones + 63) / 64;
  // Absent leaf words mean that their nodes end no key. Without the padding, test_bit would read
  // past the vector.
  if (leaves.size() < leaf_words) leaves.resize(leaf_words, 0);
  t.rank.reserve(bitmap.size() + 1);
  t.select.reserve(ones / kSelectSampleEvery + 1);
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < bitmap.size(); ++i) {
    t.rank.push_back(seen);
    for (std::uint64_t w = bitmap[i]; w != 0; w &= w - 1) {
      if (seen % kSelectSampleEvery == 0)
        t.select.push_back(static_cast<std::uint32_t>(i * 64 + std::countr_zero(w)));
      ++seen;
    }
  }
  t.rank.push_back(seen);
  t.leaves = std::move(leaves);
  t.bitmap = std::move(bitmap);
  t.labels = std::move(labels);
  return t;
}

std::string reverse_name(std::string_view name) {
  std::string out(name.size(), '\0');
  std::size_t end = name.size();
  std::size_t i = 0;
  while (i < name.size()) {
    auto d = kuvo_common::decode_utf8_at(name.substr(i));
    const std::size_t len = d ? d->length : 1;
    // Characters are read from the front and written from the back, so a two-byte letter moves as
    // a unit instead of having its bytes swapped.
    end -= len;
    name.copy(out.data() + end, len, i);
    i += len;
  }
  return out;
}

bool name_trie_contains(const NameTrie& trie, std::string_view key) {
  std::uint64_t node = 0;
  for (const char ch : key) {
    const auto b = static_cast<std::uint8_t>(ch);
    Children children(trie, node);
    Child c;
    bool descended = false;
    while (children.next(c)) {
      // The marker needs a label boundary here: a stored moc.elpmaxe with it accepts
      // moc.elpmaxe.www but not moc.elpmaxeym. The bare moc.elpmaxe is accepted after the loop.
      if (c.label == kTrieLabelSubdomains && b == '.' && is_leaf(trie, c.node)) return true;
      if (c.label == kTrieLabelAnySuffix) return true;
      if (c.label == b) {
        node = c.node;
        descended = true;
        break;
      }
    }
    if (!descended) return false;
  }
  if (is_leaf(trie, node)) return true;
  Children children(trie, node);
  Child c;
  while (children.next(c)) {
    if (c.label == kTrieLabelSubdomains || c.label == kTrieLabelAnySuffix) return true;
  }
  return false;
}

namespace {

class AdguardWalk {
 public:
  AdguardWalk(const NameTrie& t, std::string_view key, AdguardWalkStats* stats)
      : t_(t), key_(key), stats_(stats) {}

  // Whether the rest of the key from `pos` matches from `node`. In a well-formed trie
  // the depth of a call is the number of wildcard edges above its node, so whether a
  // state matches depends only on (node, position): failures are remembered for every
  // state the loop passes through, and no state is walked twice.
  bool walk(std::uint64_t node, std::size_t pos, unsigned depth) {
    if (depth > kAdguardMaxDepth) return false;
    const std::size_t first_pos = pos;
    std::vector<std::uint64_t> path;  // nodes passed, one per position from first_pos
    bool result = false;
    for (;;) {
      // The states passed on the way here led only to a known failure, so they are recorded as
      // failed below too.
      if (failed_.contains(state(node, pos))) break;
      path.push_back(node);
      if (pos == key_.size()) {
        result = at_end(node);
        break;
      }
      const auto b = static_cast<std::uint8_t>(key_[pos]);
      Children children(t_, node);
      Child c;
      bool descended = false;
      while (children.next(c)) {
        count(1);
        if (c.label == kTrieLabelSubdomains && b == '.' && is_leaf(t_, c.node)) return true;
        if (c.label == kTrieLabelAnySuffix) return true;
        if (c.label == b) {
          node = c.node;
          ++pos;
          descended = true;
          break;
        }
        if (c.label == kTrieLabelWildcard || c.label == kTrieLabelStar) {
          // The wildcard may take nothing (j = pos) or the whole rest (j = key size). At position
          // 1 of a three-byte key it tries 1, 2 and 3.
          for (std::size_t j = pos; j <= key_.size(); ++j) {
            count(1);
            if (walk(c.node, j, depth + 1)) return true;
          }
        }
      }
      if (!descended) break;
    }
    if (result) return true;
    for (std::size_t i = 0; i < path.size(); ++i) failed_.insert(state(path[i], first_pos + i));
    return false;
  }

 private:
  bool at_end(std::uint64_t node) {
    if (is_leaf(t_, node)) return true;
    Children children(t_, node);
    Child c;
    while (children.next(c)) {
      count(1);
      if (c.label == kTrieLabelWildcard || c.label == kTrieLabelSubdomains || c.label == kTrieLabelAnySuffix)
        return true;
    }
    return false;
  }
  // Positions run from 0 to the key size inclusive, hence the + 1. For a three-byte key, node 2 at
  // position 3 is 11 and node 3 at position 0 is 12.
  std::uint64_t state(std::uint64_t node, std::size_t pos) const { return node * (key_.size() + 1) + pos; }
  void count(std::uint64_t n) {
    if (stats_ != nullptr) stats_->steps += n;
  }

  const NameTrie& t_;
  std::string_view key_;
  AdguardWalkStats* stats_;
  std::unordered_set<std::uint64_t> failed_;
};

}  // namespace

// The remembered failures hold for one trie and one key, so each call starts with a new walk.
bool adguard_trie_matches(const NameTrie& trie, std::string_view key, AdguardWalkStats* stats) {
  AdguardWalk walk(trie, key, stats);
  return walk.walk(0, 0, 0);
}

}  // namespace kuvo_net
