#pragma once
// The size of a DNS answer over UDP: what the query allows, and the cut of an answer
// that does not fit. Reads the query and the answer as they come, bounds-checked.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kuvo_core {

inline constexpr std::size_t kPlainDnsLimit = 512;

// The answer size a query allows: its OPT record's payload size (at least 512), else 512.
std::size_t dns_answer_limit(std::span<const std::uint8_t> query);

// The answer unchanged when it fits; else header and question section with TC set and
// no records (only the header when its questions cannot be walked).
std::vector<std::uint8_t> fit_dns_answer(std::vector<std::uint8_t> answer, std::size_t limit);

}  // namespace kuvo_core
