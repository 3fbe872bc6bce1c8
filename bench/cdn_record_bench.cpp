// cdn records: sealing a full record from the session and taking a node record in
// order, each beside the bare AEAD over the same bytes (the ratio is the record
// layer's own cost: framing, copies, bookkeeping).
#include <benchmark/benchmark.h>
#include <openssl/aead.h>

#include <vector>

#include "kuvo-transport/cdn/record.h"
#include "kuvo-transport/cdn/session.h"

namespace {

using namespace kuvo_transport::cdn;

// 16384 is 0x4000, so the two length bytes that BM_ReceiveRecord writes by hand come out as 0x40
// and 0x00. A size above 65535 would no longer fit in them.
constexpr std::size_t kData = 16384;

struct Bench {
  explicit Bench(CdnCipher cipher) {
    CdnSessionSeed seed = draw_session_seed();
    // Set before the session is made, because the session is built from the seed.
    seed.cipher = cipher;
    const X25519Pair node = x25519_keypair();
    session =
        std::move(*make_cdn_session(node.public_key, kuvo_transport::ShapingSettings{}, seed, Instant{}));
    session.announce_key = false;
    // The top of the 64-bit range, so no count of data in flight can go above it, however many
    // iterations run.
    session.in_flight_limit = UINT64_MAX;
  }
  CdnSession session;
};

// Any argument other than 0 selects ChaCha20-Poly1305.
CdnCipher cipher_of(const benchmark::State& state) {
  return state.range(0) == 0 ? CdnCipher::Aes256Gcm : CdnCipher::ChaCha20Poly1305;
}

void BM_SealRecord(benchmark::State& state) {
  Bench bench(cipher_of(state));
  const std::vector<std::uint8_t> data(kData, 0x61);
  for (auto _ : state) {
    // Appending is inside the timed part, so the copy into the session counts as a cost of the
    // record layer.
    bench.session.pending.append(data);
    auto record = seal_record(bench.session, 0, Instant{});
    benchmark::DoNotOptimize(record);
    // Nothing acknowledges records here, so the list is emptied by hand; otherwise whatever it
    // holds would grow with the iteration count.
    bench.session.unacked.clear();
  }
  // Only the data bytes are counted, not header or tag, in all three benchmarks, so their
  // throughput figures compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData));
}

void BM_ReceiveRecord(benchmark::State& state) {
  Bench bench(cipher_of(state));
  // The node's records are sealed with the engine's own pair turned round: same cost.
  const std::vector<std::uint8_t> plaintext = [] {
    std::vector<std::uint8_t> p(kPlaintextHeaderLength + kData, 0x62);
    p[0] = kData >> 8;
    p[1] = kData & 0xFF;
    // The vector was filled with 0x62, so the eight bytes after the length must be cleared
    // explicitly.
    std::fill_n(p.begin() + 2, 8, 0);
    return p;
  }();
  // Starts at 0 and goes up by one per record, so the session meets an unbroken sequence.
  std::uint64_t sequence = 0;
  const std::uint8_t flags = bench.session.cipher == CdnCipher::ChaCha20Poly1305 ? kFlagChaCha20 : 0;
  for (auto _ : state) {
    // Sealing the input is preparation; the clock runs only for receive_record and the clearing
    // after it.
    state.PauseTiming();
    auto record = *seal_cdn_record(bench.session.epoch0_keys.down, kNodeDirection, flags, sequence++,
                                   std::nullopt, plaintext, bench.session.session_id);
    state.ResumeTiming();
    auto taken = receive_record(bench.session, std::move(record));
    benchmark::DoNotOptimize(taken);
    bench.session.received.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData));
}

void BM_BareAeadSeal(benchmark::State& state) {
  Bench bench(cipher_of(state));
  // As long as a full record's plaintext, header included, so the AEAD handles the same number of
  // bytes as in the record benchmarks.
  std::vector<std::uint8_t> text(kData + kPlaintextHeaderLength, 0x61);
  std::vector<std::uint8_t> out(text.size() + kRecordTagLength);
  const std::uint8_t nonce[12] = {};
  const std::uint8_t ad[25] = {};
  for (auto _ : state) {
    std::size_t length = 0;
    EVP_AEAD_CTX_seal(bench.session.epoch0_keys.up.get(), out.data(), &length, out.size(), nonce,
                      sizeof nonce, text.data(), text.size(), ad, sizeof ad);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData));
}

}  // namespace

// 0: AES-256-GCM, 1: ChaCha20-Poly1305.
BENCHMARK(BM_BareAeadSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_SealRecord)->Arg(0)->Arg(1);
BENCHMARK(BM_ReceiveRecord)->Arg(0)->Arg(1);
