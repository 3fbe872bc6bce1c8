#pragma once
// The fake-address store: hands out addresses of a private IPv4 pool for names, maps
// them back, and keeps the mapping in a small text file across engine restarts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_net {

// The store never holds more pairs than this, whatever the pool size.
inline constexpr std::size_t kFakeIpMaxPairs = 8192;

struct FakePool {
  std::uint32_t base = 0;  // host order, masked to the pool's network
  std::uint32_t size = 0;  // addresses in the pool; offsets 1 .. size-1 are handed out
  friend bool operator==(const FakePool&, const FakePool&) = default;
};

// The default pool, 198.18.0.0/15.
inline constexpr FakePool kDefaultFakePool{0xC6120000, 1u << 17};

// The pool of a configured range "a.b.c.d/prefix": the default pool when the text is
// absent or does not parse; the base masked to its network; Config error when the
// range leaves no offset to hand out (prefix 0, 32 or more).
kuvo_common::EngineResult<FakePool> fake_pool_from_range(std::optional<std::string_view> range);

// The store file beside the cache file: its extension replaced by "fakeip".
std::filesystem::path fakeip_store_path(const std::filesystem::path& cache_file);

// Whether a name may be stored: names with control characters or white space would
// break the line format of the store file, so they are never handed an address.
bool fake_ip_name_allowed(std::string_view name);

class FakeIpStore {
 public:
  // `wake_saver` is called after a change when the store has a file (the saver task's
  // signal); it must not block.
  FakeIpStore(FakePool pool, std::optional<std::filesystem::path> file,
              std::function<void()> wake_saver = {});

  // The pool address for the name, handing out a new offset when it has none; nothing
  // for names that fake_ip_name_allowed refuses.
  std::optional<kuvo_common::IpAddr> allocate_fake_ip(std::string_view name);
  std::optional<std::string> lookup_fake_ip(const kuvo_common::IpAddr& addr) const;
  bool in_pool(const kuvo_common::IpAddr& addr) const;

  // Writes the pairs to "<store>.tmp" and renames it over the store file; nothing when
  // no file is set or nothing changed. Blocking: run it on the blocking pool.
  std::expected<void, kuvo_common::IoError> save_fakeip_store();
  // Fills the maps from the store file; an unreadable file restores nothing.
  void restore_fakeip_store();
  // The same from the file's text; bad lines are passed over.
  void restore_fakeip_text(std::string_view text);

  // Both maps and the next offset, copied under the store's lock.
  struct Snapshot {
    std::unordered_map<std::string, std::uint32_t> name_to_offset;
    std::unordered_map<std::uint32_t, std::string> offset_to_name;
    std::uint32_t cursor = 1;
  };
  Snapshot snapshot() const;
  // Replaces the maps (what a reload carries over from the store it replaces), marks
  // the store changed and, with a file, wakes the saver to write them.
  void adopt(Snapshot pairs);

  const FakePool& pool() const { return pool_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }
  std::size_t pair_count() const;
  std::uint32_t cursor() const;

 private:
  // Map updates; callers hold map_lock_.
  std::optional<std::string> insert_ip_to_name(std::uint32_t offset, std::string name);
  void insert_name_to_ip(std::string name, std::uint32_t offset);
  void remove_offset(std::uint32_t offset);
  void wake();

  const FakePool pool_;
  const std::optional<std::filesystem::path> file_;
  const std::function<void()> wake_saver_;

  mutable std::mutex map_lock_;
  std::uint32_t cursor_ = 1;
  std::unordered_map<std::string, std::uint32_t> name_to_offset_;
  std::unordered_map<std::uint32_t, std::string> offset_to_name_;
  bool changed_ = false;

  std::mutex save_lock_;  // one save at a time; held across the file writing
};

}  // namespace kuvo_net
