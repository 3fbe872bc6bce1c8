/*
 * Finds the process behind a flow by reading the proc file system. lookup_flow_process turns the
 * source address into a socket inode through the net tables, the inode into a pid by comparing
 * descriptor links, and the pid into a path through its exe link; a step that finds nothing ends
 * the lookup with no result. A list of recent owners and a cache of executables shorten repeated
 * lookups. Each has its own lock, and neither is held while proc is read.
 */
#include "kuvo-net/process/process_lookup.h"

#include "kuvo-common/decimal.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kuvo-common/unicode_case.h"

namespace kuvo_net {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Runs of blanks yield no empty fields, so column numbers hold despite padding. The views point
// into the line and live only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  // Eight digits fill 32 bits exactly, so the shift below never loses any.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v << 4 | d;
  }
  return v;
}

// The kernel prints each 32-bit word of the address in host order.
std::optional<IpAddr> parse_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::uint8_t bytes[16];
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    auto word = hex32(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    // Copying the word back in host order restores network order: on a little-endian machine
    // "0100007F" becomes the bytes 127, 0, 0, 1.
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  if (hex.size() == 8) return IpAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
  IpAddr::V6Bytes v6;
  std::memcpy(v6.data(), bytes, 16);
  return IpAddr::v6(v6);
}

bool same_address(const IpAddr& a, const IpAddr& b) {
  if (a.is_v4() == b.is_v4()) return a == b;
  return a.unmapped() == b.unmapped() && a.unmapped().is_v4();
}

std::optional<std::string> read_link(const std::filesystem::path& p) {
  char buf[4096];
  const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  // A result that fills the buffer may have been cut short, so it counts as a failure. readlink
  // adds no terminator, hence the explicit length.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<ProcNetEntry> parse_proc_net_line(std::string_view line) {
  const auto f = fields(line);
  // Field 1 is the local address and port in hex, so ":0035" is port 53; field 9 is the inode.
  if (f.size() < 10) return std::nullopt;
  const std::size_t colon = f[1].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = parse_address(f[1].substr(0, colon));
  const auto port = hex32(f[1].substr(colon + 1));
  const auto inode = kuvo_common::parse_decimal<std::uint64_t>(f[9]);
  if (!addr || !port || *port > 0xFFFF || !inode) return std::nullopt;
  return ProcNetEntry{SocketAddr{*addr, static_cast<std::uint16_t>(*port)}, *inode};
}

ProcessLookup::ProcessLookup(std::filesystem::path proc_root, Clock now)
    : proc_(std::move(proc_root)), now_(std::move(now)) {}

std::optional<std::uint64_t> ProcessLookup::find_inode(Network network, const SocketAddr& source) const {
  const bool tcp = network == Network::Tcp;
  const char* v4 = tcp ? "net/tcp" : "net/udp";
  const char* v6 = tcp ? "net/tcp6" : "net/udp6";
  const bool source_v4 = source.ip.is_v4();
  // The source's own family is read first, then the other, where a dual-stack socket may be
  // listed.
  for (const char* table : {source_v4 ? v4 : v6, source_v4 ? v6 : v4}) {
    const auto text = read_text(proc_ / table);
    if (!text) continue;
    std::optional<std::uint64_t> candidate;
    bool ambiguous = false;
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (header) {
        header = false;
        continue;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto entry = parse_proc_net_line(line);
      if (!entry || entry->local.port != source.port) continue;
      if (same_address(entry->local.ip, source.ip)) return entry->inode;
      // A row with the right port but another address, such as a socket bound to the wildcard, is
      // only a fallback. It counts if it is the sole such row in its table; an exact match still
      // wins at once.
      if (candidate) {
        ambiguous = true;
      } else {
        candidate = entry->inode;
      }
    }
    if (candidate && !ambiguous) return candidate;
  }
  return std::nullopt;
}

bool ProcessLookup::pid_owns_socket(std::uint32_t pid, std::string_view link) const {
  const auto dir_path = proc_ / std::to_string(pid) / "fd";
  DIR* dir = ::opendir(dir_path.c_str());
  // The process may have exited or be closed to us; either way it is treated as not the owner.
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const auto target = read_link(dir_path / e->d_name);
    if (target && kuvo_common::utf8_lossy(*target) == link) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::uint32_t> ProcessLookup::find_owner(std::string_view link) const {
  std::vector<std::uint32_t> recent;
  {
    std::lock_guard lock(recent_lock_);
    recent = recent_;
  }
  // Recent owners are tried on a copy of the list, which spares most repeated flows the full scan
  // below.
  for (std::uint32_t pid : recent) {
    if (pid_owns_socket(pid, link)) return pid;
  }
  DIR* dir = ::opendir(proc_.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (const dirent* e = ::readdir(dir)) {
    // Entries that are not numbers, such as "self", do not parse and are skipped.
    const auto pid = kuvo_common::parse_decimal<std::uint32_t>(e->d_name);
    if (pid && pid_owns_socket(*pid, link)) {
      found = pid;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<ProcessInfo> ProcessLookup::lookup_flow_process(Network network, const SocketAddr& source) {
  const auto inode = find_inode(network, source);
  if (!inode) return std::nullopt;
  const std::string link = "socket:[" + std::to_string(*inode) + "]";
  const auto pid = find_owner(link);
  if (!pid) return std::nullopt;
  {
    std::lock_guard lock(recent_lock_);
    // Removing the pid before putting it in front keeps the list free of duplicates and in
    // most-recent-first order.
    std::erase(recent_, *pid);
    recent_.insert(recent_.begin(), *pid);
    if (recent_.size() > kRecentPids) recent_.resize(kRecentPids);
  }
  const auto age = [&](std::chrono::steady_clock::time_point at) {
    const auto now = now_();
    // A time earlier than the entry's counts as age zero, so the age is never negative.
    return now > at ? now - at : std::chrono::steady_clock::duration::zero();
  };
  {
    std::lock_guard lock(cache_lock_);
    auto it = cache_.find(*pid);
    if (it != cache_.end()) {
      // Pids are reused and a process can start another program, so a cached path expires.
      if (age(it->second.at) < kExeCacheLifetime) return it->second.info;
      cache_.erase(it);
    }
  }
  const auto exe = read_link(proc_ / std::to_string(*pid) / "exe");
  if (!exe) return std::nullopt;
  ProcessInfo info = make_process_info(kuvo_common::utf8_lossy(*exe));
  {
    std::lock_guard lock(cache_lock_);
    if (cache_.size() >= kExeCacheLimit) {
      std::erase_if(cache_, [&](const auto& e) { return age(e.second.at) >= kExeCacheLifetime; });
      // If dropping expired entries frees no room, the whole cache is emptied to keep it bounded.
      if (cache_.size() >= kExeCacheLimit) cache_.clear();
    }
    // Another thread may have stored the same pid since the first check, so an existing entry is
    // overwritten.
    cache_.insert_or_assign(*pid, CachedExe{now_(), info});
  }
  return info;
}

std::size_t ProcessLookup::cached_executables() const {
  // The count includes expired entries that have not been removed yet.
  std::lock_guard lock(cache_lock_);
  return cache_.size();
}

}  // namespace kuvo_net
