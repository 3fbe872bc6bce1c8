// Encoding and decoding speed of the QUIC varint used by hysteria2 framing.
#include <benchmark/benchmark.h>

#include "kuvo-common/varint.h"

namespace {

void BM_VarintRoundTrip(benchmark::State& state) {
  const std::uint64_t value = static_cast<std::uint64_t>(state.range(0));
  std::uint8_t buf[8];
  for (auto _ : state) {
    const std::size_t n = kuvo_common::write_varint(value, buf);
    auto decoded = kuvo_common::decode_varint(std::span<const std::uint8_t>(buf, n));
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_VarintRoundTrip)->Arg(37)->Arg(15293)->Arg(494878333)->Arg(151288809941952652);

}  // namespace
