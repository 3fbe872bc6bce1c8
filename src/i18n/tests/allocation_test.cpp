// translate hands out views of constant data: a counting operator new stays at zero
// over every key in every language (and past the table).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "src/i18n/lookup.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// GCC pairs the replaced operators' malloc and free with the new-expressions that
// reach them and warns of a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kuvo::i18n {
namespace {

TEST(Allocation, TranslateAllocatesNothing) {
  const Catalogue& catalogue = builtin_catalogue();
  std::size_t found = 0;
  const std::size_t before = allocations.load();
  for (LanguageIndex index = 0; index < 26; ++index) {
    for (auto key : catalogue.main_keys) {
      found += translate(index, key).empty() ? 0 : 1;
    }
    for (auto key : catalogue.short_keys) {
      found += translate(index, key).empty() ? 0 : 1;
    }
    found += translate(index, "no_such_key").size();
    found += translate(index, "").size();
  }
  const std::size_t after = allocations.load();
  EXPECT_EQ(after - before, 0u);
  EXPECT_GT(found, 26u * 149);
  // The counter does count: the row list of lines_for_key allocates.
  EXPECT_FALSE(lines_for_key(kEnglish, "connect").empty());
  EXPECT_GT(allocations.load(), after);
}

}  // namespace
}  // namespace kuvo::i18n
