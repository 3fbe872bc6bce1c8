/*
 * Walks DNS messages to find how large an answer a query permits and to shorten an answer that
 * exceeds the limit. Both entry points skip the question section with the same helpers, which
 * return nothing as soon as a step would leave the buffer. The limit then falls back to 512, and
 * the cut to the bare header.
 */
#include "kuvo-core/flows/dns_fit.h"

#include <optional>

#include "kuvo-common/big_endian.h"

namespace kuvo_core {

using kuvo_common::load_u16;

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::uint16_t kTypeOpt = 41;

// The offset just past the name at `at`, or nothing when it runs past the end. A
// compression pointer ends the name.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t at) {
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t length = m[at];
    // The pointer takes two bytes and is not followed, so the walk only moves forward and must
    // end.
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > m.size()) return std::nullopt;
      return at + 2;
    }
    if (length == 0) return at + 1;
    // Skips the length byte and its label: a label of 3 moves on by 4. A step past the end is
    // caught at the top of the loop.
    at += 1 + length;
  }
}

// Past `count` questions from `at`.
std::optional<std::size_t> skip_questions(std::span<const std::uint8_t> m, std::size_t at,
                                          std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto name_end = skip_name(m, at);
    // The 4 bytes after the name are the question's type and class.
    if (!name_end || *name_end + 4 > m.size()) return std::nullopt;
    at = *name_end + 4;
  }
  return at;
}

}  // namespace

std::size_t dns_answer_limit(std::span<const std::uint8_t> query) {
  if (query.size() < kHeader) return kPlainDnsLimit;
  auto at = skip_questions(query, kHeader, load_u16(query, 4));
  if (!at) return kPlainDnsLimit;
  const std::size_t answers = load_u16(query, 6), authority = load_u16(query, 8),
                    additional = load_u16(query, 10);
  // Records: name, type, class, TTL (4), data length, data.
  for (std::size_t i = 0; i < answers + authority + additional; ++i) {
    const auto name_end = skip_name(query, *at);
    if (!name_end || *name_end + 10 > query.size()) return kPlainDnsLimit;
    const std::size_t type = load_u16(query, *name_end);
    const std::size_t payload = load_u16(query, *name_end + 2);
    const std::size_t data = load_u16(query, *name_end + 8);
    const std::size_t next = *name_end + 10 + data;
    if (next > query.size()) return kPlainDnsLimit;
    // OPT counts only in the additional section, where its class field holds the payload size:
    // 4096 is returned as is, 100 is raised to 512.
    if (i >= answers + authority && type == kTypeOpt)
      return payload < kPlainDnsLimit + 1 ? kPlainDnsLimit : payload;
    at = next;
  }
  return kPlainDnsLimit;
}

std::vector<std::uint8_t> fit_dns_answer(std::vector<std::uint8_t> answer, std::size_t limit) {
  // An answer shorter than a header is left alone, because the code below writes to header bytes
  // up to offset 11.
  if (answer.size() <= limit || answer.size() < kHeader) return answer;
  const auto questions_end = skip_questions(answer, kHeader, load_u16(answer, 4));
  answer.resize(questions_end ? *questions_end : kHeader);
  answer[2] |= 0x02;  // TC
  // The record counts at offsets 6 to 11 are cleared to match the removed records. Without the
  // questions, their count at offset 4 is cleared too.
  for (std::size_t at = questions_end ? 6 : 4; at < kHeader; ++at) answer[at] = 0;
  return answer;
}

}  // namespace kuvo_core
