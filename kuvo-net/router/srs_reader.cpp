/*
 * Turns the bytes of a rule-set file into rule trees. parse_rule_set checks the header, obtains
 * the body either directly or by inflating it, and then descends through read_srs_rule and
 * read_srs_items, all sharing one SrsReader whose position only moves forward. Items carry no
 * overall length, so even those that are not kept must be read exactly, or everything after them
 * would be misread. The first error travels up through KUVO_TRY and rejects the whole file.
 */
#include "kuvo-net/router/srs_reader.h"

// g++ 12 reports moves of a variant out of std::expected as "maybe uninitialized";
// the moved-from value is always engaged there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/unicode_case.h"

namespace kuvo_net {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

namespace {

constexpr std::string_view kMagic = "SRS";
constexpr std::uint8_t kRawFlag = 0x80;
constexpr std::uint8_t kEndOfItems = 255;
constexpr std::uint8_t kFirstUnknownItem = 23;
// Nine bytes of 7 bits give 63 bits; the tenth supplies the last one.
constexpr unsigned kVarintMaxBytes = 10;
constexpr std::uint8_t kAddressSetVersion = 1;

std::unexpected<EngineError> fail(std::string text) {
  return std::unexpected(EngineError::protocol(std::move(text)));
}

// Returns from the enclosing function on error, otherwise declares `var` with the value. It
// expands to several statements, so it cannot be the unbraced body of an `if` or a loop, and `var`
// must be unique in its scope.
#define KUVO_TRY(var, expr)                                                   \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// The limit is applied before a caller reserves memory or starts its loop; `too_many` is the error
// text for that caller.
EngineResult<std::uint64_t> read_count(SrsReader& r, std::string_view too_many) {
  KUVO_TRY(n, read_uvarint(r));
  if (n > kSrsMaxCount) return fail(std::string(too_many));
  return n;
}

EngineResult<std::uint16_t> read_be16(SrsReader& r) {
  KUVO_TRY(b, r.take(2));
  return kuvo_common::load_u16(b, 0);
}

EngineResult<std::uint64_t> read_be64(SrsReader& r) {
  KUVO_TRY(b, r.take(8));
  std::uint64_t v = 0;
  // Most significant byte first: after 01 and 02 the value is 0x0102.
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

constexpr std::string_view kTooLongList = "набор правил: слишком длинный список";

EngineResult<std::vector<std::uint16_t>> read_number_list(SrsReader& r) {
  KUVO_TRY(n, read_count(r, kTooLongList));
  std::vector<std::uint16_t> out;
  // The count is only a claim of the file, so the reservation is capped; beyond it the vector
  // grows as elements are really read.
  out.reserve(std::min<std::uint64_t>(n, kSrsListReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(v, read_be16(r));
    out.push_back(v);
  }
  return out;
}

// A text list; `keep` false reads it only to stay in step with the file.
EngineResult<std::vector<std::string>> read_text_list(SrsReader& r, bool keep) {
  KUVO_TRY(n, read_count(r, kTooLongList));
  std::vector<std::string> out;
  if (keep) out.reserve(std::min<std::uint64_t>(n, kSrsListReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(len, read_uvarint(r));
    // `take` refuses a length that goes beyond the body, so no limit on a single text is needed
    // here.
    KUVO_TRY(bytes, r.take(len));
    if (keep) {
      out.push_back(kuvo_common::utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
  }
  return out;
}

EngineResult<std::vector<std::uint64_t>> read_word_array(SrsReader& r) {
  KUVO_TRY(n, read_count(r, "набор правил: слишком длинный массив"));
  std::vector<std::uint64_t> out;
  out.reserve(std::min<std::uint64_t>(n, kSrsWordsReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(w, read_be64(r));
    out.push_back(w);
  }
  return out;
}

EngineResult<NameTrie> read_name_trie(SrsReader& r) {
  // Read only to move past it; its value has no influence.
  KUVO_TRY(unused, r.byte());
  (void)unused;
  KUVO_TRY(leaves, read_word_array(r));
  KUVO_TRY(bitmap, read_word_array(r));
  KUVO_TRY(len, read_uvarint(r));
  // The order of leaves, bitmap and labels is that of the file and cannot be changed.
  KUVO_TRY(labels, r.take(len));
  // The labels are copied because the span points into the body, which for a compressed file is
  // gone once parse_rule_set returns.
  return build_name_trie(std::move(leaves), std::move(bitmap),
                         std::vector<std::uint8_t>(labels.begin(), labels.end()));
}

// Borrowed from the body, 4 or 16 bytes long, in network order.
struct RawAddress {
  std::span<const std::uint8_t> bytes;
};

EngineResult<RawAddress> read_address(SrsReader& r) {
  KUVO_TRY(len, read_uvarint(r));
  if (len != 4 && len != 16) return fail("набор правил: адрес не той длины");
  KUVO_TRY(bytes, r.take(len));
  return RawAddress{bytes};
}

Uint128 be128_of(std::span<const std::uint8_t> b) {
  Uint128 v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

EngineResult<IpSet> read_address_set(SrsReader& r) {
  KUVO_TRY(version, r.byte());
  if (version != kAddressSetVersion) return fail("набор правил: версия набора адресов не та");
  // Unlike the other counts this one is a fixed 8-byte number, not a varint.
  KUVO_TRY(n, read_be64(r));
  if (n > kSrsMaxCount) return fail("набор правил: слишком много отрезков");
  IpSet set;
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(from, read_address(r));
    KUVO_TRY(to, read_address(r));
    // Both ends have been consumed by now, so skipping the pair keeps the reader in step.
    if (from.bytes.size() != to.bytes.size()) continue;  // mixed families are dropped
    if (from.bytes.size() == 4) {
      // Done at the first range of a family, so a set with addresses of one family reserves
      // nothing for the other.
      if (set.v4.empty()) set.v4.reserve(std::min<std::uint64_t>(n, kSrsListReserve));
      add_v4_range(set, kuvo_common::load_u32(from.bytes, 0), kuvo_common::load_u32(to.bytes, 0));
    } else {
      if (set.v6.empty()) set.v6.reserve(std::min<std::uint64_t>(n, kSrsListReserve));
      add_v6_range(set, be128_of(from.bytes), be128_of(to.bytes));
    }
  }
  return finish_ip_set(std::move(set));
}

// A prefix list of a skipped item: read and forgotten.
EngineResult<std::monostate> skip_prefix_list(SrsReader& r) {
  // The count needs no limit: nothing is stored, and each round consumes at least two bytes, so
  // the loop ends with the data at the latest.
  KUVO_TRY(n, read_uvarint(r));
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(len, read_uvarint(r));
    KUVO_TRY(bytes, r.take(len));
    KUVO_TRY(prefix, r.byte());
    (void)bytes;
    (void)prefix;
  }
  return std::monostate{};
}

// Inflates a zlib stream, taking at most kSrsMaxBody bytes of output.
EngineResult<std::vector<std::uint8_t>> inflate_body(std::span<const std::uint8_t> in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail("набор правил: не распаковался: inflateInit");
  std::vector<std::uint8_t> out;
  // First guess of four times the input, at least 64 and at most the cap: 10 bytes give 64, 1000
  // give 4000. Comparing with a quarter of the cap avoids overflow in the multiplication.
  const std::size_t start =
      in.size() > kSrsMaxBody / 4 ? kSrsMaxBody : std::max<std::size_t>(in.size() * 4, 64);
  out.resize(start);
  // zlib's field is not const, but inflate does not write to its input. It advances next_in
  // itself, so the loop only renews avail_in.
  zs.next_in = const_cast<Bytef*>(in.data());
  std::size_t produced = 0;
  std::size_t in_left = in.size();
  std::string error;
  for (;;) {
    if (produced == out.size()) {
      // A body cut here is not an error yet; the parser fails later if it needs bytes beyond the
      // cap.
      if (out.size() >= kSrsMaxBody) break;  // the cap: the rest is not read
      // reserve first: resize alone may double the capacity past the cap.
      const std::size_t grown = std::min(out.size() * 2, kSrsMaxBody);
      out.reserve(grown);
      out.resize(grown);
    }
    // zlib counts in uInt, so a larger input is fed in pieces, with in_left holding what remains.
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, UINT32_MAX));
    zs.avail_in = in_chunk;
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const uInt out_before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out shrinks by what was written, so the difference is the output of this call.
    produced += out_before - zs.avail_out;
    in_left -= in_chunk - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR means no progress was possible. With output room left the input must have run
    // out, so the stream is truncated; with no room left the next round enlarges the buffer.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      error = "unexpected end of stream";
    } else if (rc == Z_BUF_ERROR) {
      continue;
    } else {
      error = zs.msg != nullptr ? zs.msg : zError(rc);
    }
    break;
  }
  // The loop is left by `break` on success, at the cap and on error alike, so the zlib state is
  // released here for all three.
  inflateEnd(&zs);
  if (!error.empty()) return fail(fmt::format("набор правил: не распаковался: {}", error));
  // Drops the unused tail, which would otherwise be parsed as zero bytes.
  out.resize(produced);
  return out;
}

}  // namespace

EngineResult<std::uint8_t> SrsReader::byte() {
  if (pos_ >= bytes_.size()) return fail("набор правил: обрыв");
  return bytes_[pos_++];
}

EngineResult<std::span<const std::uint8_t>> SrsReader::take(std::uint64_t n) {
  // Rules out wraparound in pos_ + n, so that the next comparison is valid for any 64-bit length.
  // On either failure the position stays where it was.
  if (n > std::numeric_limits<std::size_t>::max() - pos_) return fail("набор правил: длина за пределами");
  if (pos_ + n > bytes_.size()) return fail("набор правил: обрыв");
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02 is 44
// + (2 << 7) = 300.
EngineResult<std::uint64_t> read_uvarint(SrsReader& r) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < kVarintMaxBytes; ++i) {
    KUVO_TRY(b, r.byte());
    // Only bit 63 is still free, so just the lowest bit of this byte is used; a continuation bit
    // here is an error.
    if (i == kVarintMaxBytes - 1) {
      if (b & 0x80) return fail("набор правил: слишком длинное целое");
      return value | (std::uint64_t{b} & 1) << 63;
    }
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return value;  // not reached
}

// Reads items up to the end marker and then the inversion byte. If a kept kind occurs twice, the
// later one replaces the earlier.
EngineResult<SrsDefaultRule> read_srs_items(SrsReader& r) {
  SrsDefaultRule d;
  bool kept = false;
  bool skipped = false;
  for (;;) {
    KUVO_TRY(kind, r.byte());
    if (kind == kEndOfItems) break;
    // The size of an unknown item cannot be told, so it cannot be stepped over and the file is
    // refused.
    if (kind >= kFirstUnknownItem) return fail(fmt::format("набор правил: элемент {} неизвестен", kind));
    // Cleared by the kinds that are read and dropped; after the switch it decides which of the two
    // flags is set.
    bool keeps = true;
    switch (kind) {
      case 0: {
        KUVO_TRY(v, read_number_list(r));
        d.query_types = std::move(v);
        break;
      }
      case 1: {
        KUVO_TRY(v, read_text_list(r, true));
        d.networks = std::move(v);
        break;
      }
      case 2: {
        KUVO_TRY(v, read_name_trie(r));
        d.domain = std::move(v);
        break;
      }
      case 3: {
        KUVO_TRY(v, read_text_list(r, true));
        d.keywords = std::move(v);
        break;
      }
      case 5: {
        KUVO_TRY(v, read_address_set(r));
        d.source_addresses = std::move(v);
        break;
      }
      case 6: {
        KUVO_TRY(v, read_address_set(r));
        d.destination_addresses = std::move(v);
        break;
      }
      case 9: {
        KUVO_TRY(v, read_number_list(r));
        d.ports = std::move(v);
        break;
      }
      case 13: {
        KUVO_TRY(v, read_text_list(r, true));
        d.package_names = std::move(v);
        break;
      }
      case 16: {
        KUVO_TRY(v, read_name_trie(r));
        d.adguard = std::move(v);
        break;
      }
      // Laid out like the ports of kind 9, but not kept.
      case 7: {
        keeps = false;
        KUVO_TRY(v, read_number_list(r));
        (void)v;
        break;
      }
      case 4:
      case 8:
      case 10:
      case 11:
      case 12:
      case 14:
      case 15:
      case 17: {
        keeps = false;
        KUVO_TRY(v, read_text_list(r, false));
        (void)v;
        break;
      }
      // A single length-prefixed block rather than a list.
      case 18: {
        keeps = false;
        KUVO_TRY(len, read_uvarint(r));
        KUVO_TRY(v, r.take(len));
        (void)v;
        break;
      }
      // These consist of the kind byte alone, so there is nothing to read.
      case 19:
      case 20: keeps = false; break;
      case 21: {
        keeps = false;
        KUVO_TRY(groups, read_uvarint(r));
        // Each group takes at least two bytes, so here too the data bounds the loop.
        for (std::uint64_t i = 0; i < groups; ++i) {
          KUVO_TRY(kind_byte, r.byte());
          (void)kind_byte;
          KUVO_TRY(v, skip_prefix_list(r));
          (void)v;
        }
        break;
      }
      case 22: {
        keeps = false;
        KUVO_TRY(v, skip_prefix_list(r));
        (void)v;
        break;
      }
      default: break;
    }
    (keeps ? kept : skipped) = true;
  }
  KUVO_TRY(invert, r.byte());
  d.invert = invert != 0;
  // Kinds 7 and 9 together give false, and the ports are still tested; kind 7 alone gives true.
  // With no items at all it is false, and the rule has no condition to fail.
  d.only_skipped = skipped && !kept;
  return d;
}

EngineResult<RuleSetRule> read_srs_rule(SrsReader& r, unsigned depth) {
  // Top-level rules have depth 0, and kSrsMaxDepth itself is still allowed. The limit bounds this
  // recursion and also that of the matcher, which walks the finished tree.
  if (depth > kSrsMaxDepth) return fail("набор правил: слишком глубокая вложенность");
  KUVO_TRY(kind, r.byte());
  if (kind == 0) {
    KUVO_TRY(d, read_srs_items(r));
    return RuleSetRule{std::move(d)};
  }
  if (kind != 1) return fail(fmt::format("набор правил: вид {} неизвестен", kind));
  SrsLogicalRule l;
  KUVO_TRY(mode, r.byte());
  // Zero means all sub-rules, any other value means one of them.
  l.all = mode == 0;
  KUVO_TRY(n, read_count(r, "набор правил: слишком много подправил"));
  l.rules.reserve(std::min<std::uint64_t>(n, kSrsRuleReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(sub, read_srs_rule(r, depth + 1));
    l.rules.push_back(std::move(sub));
  }
  // The inversion byte comes after the sub-rules, so it can be read only once all of them are
  // consumed.
  KUVO_TRY(invert, r.byte());
  l.invert = invert != 0;
  return RuleSetRule{std::move(l)};
}

EngineResult<std::vector<RuleSetRule>> parse_rule_set(std::span<const std::uint8_t> file) {
  // The size test comes first, as both the comparison and file[3] rely on four bytes.
  if (file.size() < 4 || std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0)
    return fail("набор правил: не файл SRS");
  // The top bit tells how the body is stored and the lower seven hold the version: 0x82 is version
  // 2 uncompressed, 0x02 is version 2 compressed.
  const std::uint8_t version = file[3] & ~kRawFlag;
  if (version > kSrsMaxVersion) return fail(fmt::format("набор правил: версия {} неизвестна", version));
  // Declared outside the branch because `body` points into it, and the reader uses `body` until
  // the last rule is read.
  std::vector<std::uint8_t> inflated;
  std::span<const std::uint8_t> body;
  if (file[3] & kRawFlag) {
    // The limit covers the whole file with its header; a compressed body is limited by its
    // inflated size instead.
    if (file.size() > kSrsMaxRawFile) return fail("набор правил: слишком большой");
    body = file.subspan(4);
  } else {
    KUVO_TRY(out, inflate_body(file.subspan(4)));
    inflated = std::move(out);
    body = inflated;
  }
  SrsReader r(body);
  KUVO_TRY(n, read_count(r, "набор правил: слишком много правил"));
  std::vector<RuleSetRule> rules;
  rules.reserve(std::min<std::uint64_t>(n, kSrsRuleReserve));
  for (std::uint64_t i = 0; i < n; ++i) {
    KUVO_TRY(rule, read_srs_rule(r, 0));
    rules.push_back(std::move(rule));
  }
  // Reached only when all `n` rules were read; bytes after the last one are not looked at.
  return rules;
}

}  // namespace kuvo_net
