// A query's answer limit and the cut of an answer, both over bytes from applications
// and upstream servers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kuvo-core/flows/dns_fit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  const std::size_t limit = kuvo_core::dns_answer_limit(bytes);
  if (limit < kuvo_core::kPlainDnsLimit) __builtin_trap();
  const auto fitted = kuvo_core::fit_dns_answer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                size > 16 ? size - 16 : kuvo_core::kPlainDnsLimit);
  if (fitted.size() > size) __builtin_trap();
  return 0;
}
