// The download cutter on any body, fed in pieces of any size: it never crashes, hands
// out only whole records in the order of the bytes, and keeps the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kuvo-transport/cdn/record_cutter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  kuvo_transport::cdn::RecordCutter cutter;
  std::vector<std::uint8_t> joined;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    cutter.push(body.subspan(at, std::min(piece, body.size() - at)));
    while (true) {
      auto record = cutter.next();
      if (!record) return 0;  // a length above the limit ends the download
      if (!*record) break;
      const auto& r = **record;
      if (r.size() < 3 || r.size() != ((std::size_t{r[0]} << 16 | std::size_t{r[1]} << 8 | r[2]) + 3))
        std::abort();
      joined.insert(joined.end(), r.begin(), r.end());
    }
  }
  if (joined.size() + cutter.buffered() != body.size()) std::abort();
  if (!std::equal(joined.begin(), joined.end(), body.begin())) std::abort();
  return 0;
}
