// Hostile rule-set files must not make the reader allocate what they announce. This
// program counts every allocation through the global operator new.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kuvo-net/router/srs_reader.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Each block carries its size in a 16-byte header so that delete can count it.
void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return p + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kuvo_net {
namespace {

std::vector<std::uint8_t> uvarint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
  return out;
}

// Peak bytes allocated above the level at the start of `fn`.
template <class F>
std::size_t peak_during(F&& fn) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  fn();
  return g_peak.load() - base;
}

TEST(SrsMemory, MaximumCountsAtEveryLevelStaySmall) {
  // Top-level count 1048576, then logical rules each announcing 1048576 sub-rules, as
  // deep as the reader allows, and then the file ends.
  std::vector<std::uint8_t> file = {'S', 'R', 'S', 0x81};
  auto put = [&](const std::vector<std::uint8_t>& b) { file.insert(file.end(), b.begin(), b.end()); };
  put(uvarint(kSrsMaxCount));
  for (unsigned depth = 0; depth < kSrsMaxDepth; ++depth) {
    file.push_back(1);  // logical
    file.push_back(0);  // all
    put(uvarint(kSrsMaxCount));
  }
  // Lists inside a default rule announce the maximum too.
  file.push_back(0);
  file.push_back(9);  // ports
  put(uvarint(kSrsMaxCount));
  kuvo_common::EngineResult<std::vector<RuleSetRule>> r = std::vector<RuleSetRule>{};
  const std::size_t peak = peak_during([&] { r = parse_rule_set(file); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "набор правил: обрыв");
  EXPECT_LT(peak, std::size_t{4} << 20) << "peak bytes " << peak;
}

TEST(SrsMemory, MaximumCountsOfListsArraysAndRangesStaySmall) {
  // One default rule whose item announces the maximum count and then ends. A reader
  // that reserved what is announced would take megabytes: 2 per number list, 8 per
  // word array, 32 per text list, 8 or more per range set.
  const auto be64 = [](std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = v & 0xFF;
    return out;
  };
  const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto max = uvarint(kSrsMaxCount);
  const std::vector<std::uint8_t> one_v4_range = {4, 10, 0, 0, 0, 4, 10, 0, 0, 9};
  const struct {
    const char* what;
    std::vector<std::uint8_t> item;  // kind byte and payload
  } cases[] = {
      {"query types", join({{0}, max})},
      {"ports", join({{9}, max})},
      {"keywords", join({{3}, max})},
      {"domain trie leaves", join({{2, 0}, max})},
      {"domain trie bitmap", join({{2, 0, 0}, max})},
      {"AdGuard trie leaves", join({{16, 0}, max})},
      {"destination ranges", join({{6, 1}, be64(kSrsMaxCount), one_v4_range})},
      {"source ranges", join({{5, 1}, be64(kSrsMaxCount), one_v4_range})},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> file = join({{'S', 'R', 'S', 0x81, 1, 0}, c.item});
    kuvo_common::EngineResult<std::vector<RuleSetRule>> r = std::vector<RuleSetRule>{};
    const std::size_t peak = peak_during([&] { r = parse_rule_set(file); });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().detail(), "набор правил: обрыв") << c.what;
    EXPECT_LT(peak, std::size_t{1} << 20) << c.what << ": peak bytes " << peak;
  }
}

TEST(SrsMemory, ZlibBombStopsAtTheOutputCap) {
  // A body that announces one text of 1 GiB, then zeros: 64 MiB of them compress to
  // a few tens of kilobytes.
  std::vector<std::uint8_t> plain = {1, 0, 4, 1};
  const auto len = uvarint(std::uint64_t{1} << 30);
  plain.insert(plain.end(), len.begin(), len.end());
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
  std::vector<std::uint8_t> packed(1 << 20);
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  zs.next_out = packed.data();
  zs.avail_out = static_cast<uInt>(packed.size());
  zs.next_in = plain.data();
  zs.avail_in = static_cast<uInt>(plain.size());
  ASSERT_EQ(deflate(&zs, Z_NO_FLUSH), Z_OK);
  for (int i = 0; i < 64; ++i) {
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(zeros.size());
    ASSERT_EQ(deflate(&zs, i == 63 ? Z_FINISH : Z_NO_FLUSH), i == 63 ? Z_STREAM_END : Z_OK);
  }
  // erase, not resize: the compiler cannot see that the new size is the smaller one.
  packed.erase(packed.end() - zs.avail_out, packed.end());
  deflateEnd(&zs);
  std::vector<std::uint8_t> file = {'S', 'R', 'S', 0x01};
  file.insert(file.end(), packed.begin(), packed.end());
  packed = {};
  zeros = {};

  kuvo_common::EngineResult<std::vector<RuleSetRule>> r = std::vector<RuleSetRule>{};
  const std::size_t peak = peak_during([&] { r = parse_rule_set(file); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "набор правил: обрыв");
  // The output buffer doubles up to the cap, so the last growth briefly holds the old
  // buffer beside the new one: never more than twice the cap, whatever the stream says.
  EXPECT_LE(peak, kSrsMaxBody * 2 + (std::size_t{1} << 20)) << "peak bytes " << peak;
}

}  // namespace
}  // namespace kuvo_net
