/*
 * Gives names offsets into an address pool in rising order and keeps two maps, name to offset and
 * offset to name, which map_lock_ guards together with the cursor and the changed_ flag. A new
 * name takes the offset at the cursor, pushes out its former owner, sets changed_ and wakes the
 * saver. A save formats the pairs under map_lock_ but writes the file under save_lock_ alone, so
 * lookups do not wait for the disk. Restoring reads the same "offset name" lines back.
 */
#include "kuvo-net/dns/fakeip/fakeip.h"

#include "kuvo-common/decimal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "kuvo-common/log.h"
#include "kuvo-common/unicode.h"

namespace kuvo_net {

using kuvo_common::IoError;
using kuvo_common::IpAddr;

namespace {

constexpr kuvo_common::Logger kLog{"kuvo_net::dns::fakeip"};

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take just part of the data, so the loop drops that part and goes on with the
    // rest.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the temporary file whole and flushes it to disk, so that the rename that
// follows never puts a partial file in place of a complete one.
std::expected<void, IoError> write_file_synced(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto written = write_all(fd, data);
  // The first error is the one returned. The close below runs in any case, so a failed write does
  // not leak the descriptor.
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::from_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::from_errno(errno));
  return written;
}

}  // namespace

kuvo_common::EngineResult<FakePool> fake_pool_from_range(std::optional<std::string_view> range) {
  if (!range) return kDefaultFakePool;
  const std::size_t slash = range->find('/');
  if (slash == std::string_view::npos) return kDefaultFakePool;
  const auto addr = IpAddr::parse_v4(range->substr(0, slash));
  // A prefix such as 40 parses and so reaches the config error below, while "x" does not and gives
  // the default pool.
  const auto parsed_prefix = kuvo_common::parse_decimal<unsigned>(range->substr(slash + 1), 255);
  if (!addr || !parsed_prefix) return kDefaultFakePool;
  const unsigned prefix = *parsed_prefix;
  if (prefix == 0 || prefix >= 32) {
    return std::unexpected(kuvo_common::EngineError::config(
        fmt::format("подставные адреса: в диапазоне {} нет адресов для выдачи", *range)));
  }
  const std::uint32_t host_bits = (std::uint32_t{1} << (32 - prefix)) - 1;
  return FakePool{addr->v4_value() & ~host_bits, host_bits + 1};
}

std::filesystem::path fakeip_store_path(const std::filesystem::path& cache_file) {
  std::filesystem::path p = cache_file;
  p.replace_extension("fakeip");
  return p;
}

bool fake_ip_name_allowed(std::string_view name) {
  while (!name.empty()) {
    const auto d = kuvo_common::decode_utf8_at(name);
    if (!d) {
      name.remove_prefix(1);  // not text, but harmless to the line format
      continue;
    }
    const char32_t c = d->code_point;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || kuvo_common::is_unicode_space(c)) return false;
    name.remove_prefix(d->length);
  }
  return true;
}

FakeIpStore::FakeIpStore(FakePool pool, std::optional<std::filesystem::path> file,
                         std::function<void()> wake_saver)
    : pool_(pool), file_(std::move(file)), wake_saver_(std::move(wake_saver)) {}

std::optional<std::string> FakeIpStore::insert_ip_to_name(std::uint32_t offset, std::string name) {
  // When the offset is already taken, try_emplace leaves the name unmoved, so it can still be
  // moved into the entry below.
  auto [it, inserted] = offset_to_name_.try_emplace(offset, std::move(name));
  if (inserted) return std::nullopt;
  std::string previous = std::move(it->second);
  it->second = std::move(name);
  return previous;
}

void FakeIpStore::insert_name_to_ip(std::string name, std::uint32_t offset) {
  name_to_offset_.insert_or_assign(std::move(name), offset);
}

void FakeIpStore::remove_offset(std::uint32_t offset) {
  auto it = offset_to_name_.find(offset);
  if (it == offset_to_name_.end()) return;
  auto by_name = name_to_offset_.find(it->second);
  // A restored file may list one name under two offsets. The name then leads to the later one, and
  // removing the earlier must not take that mapping away.
  if (by_name != name_to_offset_.end() && by_name->second == offset) name_to_offset_.erase(by_name);
  offset_to_name_.erase(it);
}

FakeIpStore::Snapshot FakeIpStore::snapshot() const {
  std::lock_guard lock(map_lock_);
  return Snapshot{name_to_offset_, offset_to_name_, cursor_};
}

void FakeIpStore::adopt(Snapshot pairs) {
  {
    std::lock_guard lock(map_lock_);
    name_to_offset_ = std::move(pairs.name_to_offset);
    offset_to_name_ = std::move(pairs.offset_to_name);
    cursor_ = pairs.cursor;
    changed_ = true;
  }
  // Called after map_lock_ is released, so a callback that reads the store does not deadlock.
  wake();
}

void FakeIpStore::wake() {
  if (file_ && wake_saver_) wake_saver_();
}

std::optional<IpAddr> FakeIpStore::allocate_fake_ip(std::string_view name) {
  if (!fake_ip_name_allowed(name)) return std::nullopt;
  std::uint32_t offset;
  {
    std::lock_guard lock(map_lock_);
    if (auto it = name_to_offset_.find(std::string(name)); it != name_to_offset_.end()) {
      return IpAddr::v4(pool_.base + it->second);
    }
    offset = cursor_;
    // Offset 0 is never handed out: in a pool of four the cursor runs 1, 2, 3 and then 1 again.
    cursor_ = cursor_ + 1 < pool_.size ? cursor_ + 1 : 1;
    // After a wrap the offset may belong to an older name, which must lose it in both maps or two
    // names would share the address.
    remove_offset(offset);
    // The pair dropped at the limit is whichever the hash map lists first, not the oldest.
    if (offset_to_name_.size() > kFakeIpMaxPairs - 1) remove_offset(offset_to_name_.begin()->first);
    insert_ip_to_name(offset, std::string(name));
    insert_name_to_ip(std::string(name), offset);
    changed_ = true;
  }
  wake();
  return IpAddr::v4(pool_.base + offset);
}

bool FakeIpStore::in_pool(const IpAddr& addr) const {
  if (!addr.is_v4()) return false;
  const std::uint32_t a = addr.v4_value();
  // Comparing the difference avoids base + size, which would wrap to 0 for a pool that ends at
  // 255.255.255.255.
  return a >= pool_.base && a - pool_.base < pool_.size;
}

std::optional<std::string> FakeIpStore::lookup_fake_ip(const IpAddr& addr) const {
  if (!in_pool(addr)) return std::nullopt;
  const std::uint32_t offset = addr.v4_value() - pool_.base;
  std::lock_guard lock(map_lock_);
  auto it = offset_to_name_.find(offset);
  if (it == offset_to_name_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeIpStore::pair_count() const {
  std::lock_guard lock(map_lock_);
  return offset_to_name_.size();
}

std::uint32_t FakeIpStore::cursor() const {
  std::lock_guard lock(map_lock_);
  return cursor_;
}

std::expected<void, IoError> FakeIpStore::save_fakeip_store() {
  if (!file_) return {};
  // Taken before map_lock_ and held to the end, so two saves of this store never write the
  // temporary file at once.
  std::lock_guard save(save_lock_);
  std::string text;
  {
    std::lock_guard lock(map_lock_);
    if (!changed_) return {};
    // Cleared in the same locked section that copies the pairs: a change made during the file
    // write sets it again and is left for the next save.
    changed_ = false;
    bool first = true;
    for (const auto& [offset, name] : offset_to_name_) {
      if (!first) text.push_back('\n');
      first = false;
      fmt::format_to(std::back_inserter(text), "{} {}", offset, name);
    }
  }
  std::filesystem::path tmp = *file_;
  tmp.replace_extension("fakeip.tmp");
  auto done = write_file_synced(tmp, text);
  if (done && std::rename(tmp.c_str(), file_->c_str()) != 0)
    done = std::unexpected(IoError::from_errno(errno));
  if (!done) {
    {
      std::lock_guard lock(map_lock_);
      // The flag was cleared before the write, so without this the next save would return early
      // and the pairs would stay unwritten. The wake below still runs under save_lock_, so the
      // callback must not save by itself.
      changed_ = true;
    }
    wake();
  }
  return done;
}

void FakeIpStore::restore_fakeip_store() {
  if (!file_) return;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  restore_fakeip_text(text);
}

void FakeIpStore::restore_fakeip_text(std::string_view text) {
  std::size_t pairs;
  {
    std::lock_guard lock(map_lock_);
    std::uint64_t next = 1;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      const auto offset = kuvo_common::parse_decimal<std::uint32_t>(line.substr(0, space));
      if (!offset || *offset == 0 || *offset >= pool_.size) continue;
      const std::string_view name = line.substr(space + 1);
      if (name.empty() || !fake_ip_name_allowed(name)) continue;
      insert_ip_to_name(*offset, std::string(name));
      insert_name_to_ip(std::string(name), *offset);
      next = std::max<std::uint64_t>(next, std::uint64_t{*offset} + 1);
    }
    // One past the highest accepted offset, whatever the line order: 7 and 500 give 501, and
    // 131071 in the default pool gives 1.
    cursor_ = next < pool_.size ? static_cast<std::uint32_t>(next) : 1;
    pairs = offset_to_name_.size();
  }
  kLog.debug("подставные адреса: восстановлено пар {}", pairs);
}

}  // namespace kuvo_net
