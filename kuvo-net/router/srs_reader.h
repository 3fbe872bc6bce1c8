#pragma once
// Rule-set files in the binary SRS format: header, raw or zlib body, rules with their
// items.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/srs_limits.h"
#include "kuvo-net/router/srs.h"

namespace kuvo_net {

// Limits that keep hostile files bounded.
using kuvo_common::kSrsMaxBody;
using kuvo_common::kSrsMaxRawFile;
inline constexpr std::uint64_t kSrsMaxCount = 1048576;  // entries per count
inline constexpr unsigned kSrsMaxDepth = 32;            // nesting below top level
inline constexpr std::uint8_t kSrsMaxVersion = 3;
// Reservations made before the entries of a list have been read; lists grow beyond
// these only as entries actually arrive.
inline constexpr std::size_t kSrsListReserve = 256;
// Rule records are large, so rule lists start smaller still.
inline constexpr std::size_t kSrsRuleReserve = 64;
inline constexpr std::size_t kSrsWordsReserve = 4096;

// A cursor over the body bytes; every read checks its bounds.
class SrsReader {
 public:
  explicit SrsReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  kuvo_common::EngineResult<std::uint8_t> byte();
  kuvo_common::EngineResult<std::span<const std::uint8_t>> take(std::uint64_t n);
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

kuvo_common::EngineResult<std::uint64_t> read_uvarint(SrsReader& r);
kuvo_common::EngineResult<RuleSetRule> read_srs_rule(SrsReader& r, unsigned depth);
kuvo_common::EngineResult<SrsDefaultRule> read_srs_items(SrsReader& r);

// The whole file: header, body, rules. Every error is Protocol "набор правил: ...".
kuvo_common::EngineResult<std::vector<RuleSetRule>> parse_rule_set(std::span<const std::uint8_t> file);

}  // namespace kuvo_net
