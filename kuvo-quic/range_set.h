#pragma once
// A set of 64-bit numbers kept as disjoint half-open ranges [start, end): received
// packet numbers, received stream offsets, acknowledged and lost send ranges. Adjacent
// ranges merge, so a set of contiguous data is always one entry.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

namespace kuvo_quic {

class RangeSet {
 public:
  using Map = std::map<std::uint64_t, std::uint64_t>;  // start -> end

  void insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto before = std::prev(it);
      if (before->second >= start) {
        if (before->second >= end) return;
        start = before->first;
        it = before;
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

  void erase(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second > start) it = std::prev(it);
    while (it != ranges_.end() && it->first < end) {
      const std::uint64_t s = it->first;
      const std::uint64_t e = it->second;
      it = ranges_.erase(it);
      if (s < start) ranges_.emplace(s, start);
      if (e > end) {
        ranges_.emplace(end, e);
        break;
      }
    }
  }

  bool contains(std::uint64_t value) const {
    auto it = ranges_.upper_bound(value);
    return it != ranges_.begin() && std::prev(it)->second > value;
  }
  // Whether every number of [start, end) is in the set.
  bool covers(std::uint64_t start, std::uint64_t end) const {
    if (start >= end) return true;
    auto it = ranges_.upper_bound(start);
    return it != ranges_.begin() && std::prev(it)->second >= end;
  }
  // The end of the range that holds `value`, or `value` itself when none does.
  std::uint64_t end_of_run(std::uint64_t value) const {
    auto it = ranges_.upper_bound(value);
    if (it == ranges_.begin()) return value;
    --it;
    return it->second > value ? it->second : value;
  }
  // The first range that starts at or ends after `value`, clipped to begin at `value`.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_from(std::uint64_t value) const {
    auto it = ranges_.upper_bound(value);
    if (it != ranges_.begin() && std::prev(it)->second > value)
      return std::pair{value, std::prev(it)->second};
    if (it == ranges_.end()) return std::nullopt;
    return *it;
  }
  // Drops whole ranges from the lowest until at most `count` remain.
  void keep_highest(std::size_t count) {
    while (ranges_.size() > count) ranges_.erase(ranges_.begin());
  }

  bool empty() const { return ranges_.empty(); }
  std::size_t size() const { return ranges_.size(); }
  const Map& ranges() const { return ranges_; }
  std::optional<std::uint64_t> largest() const {
    if (ranges_.empty()) return std::nullopt;
    return std::prev(ranges_.end())->second - 1;
  }
  void clear() { ranges_.clear(); }

 private:
  Map ranges_;
};

}  // namespace kuvo_quic
