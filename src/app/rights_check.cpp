/*
 * Reads the process's own status fields and the service file's capability attribute, and logs one
 * warning when neither gives a way to a tunnel. check_tunnel_rights asks about the running process
 * first and looks at the file only when that fails. Parsing is split from reading: status_field
 * and status_allows_tunnel work on text handed in, so they give the same answer for the same
 * strings on any machine.
 */
#include "src/app/rights_check.h"

#include <linux/capability.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kuvo-common/unicode.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {
namespace {

// CAP_NET_ADMIN is capability number 12, so the mask is 0x1000.
constexpr std::uint64_t kNetAdminBit = std::uint64_t{1} << CAP_NET_ADMIN;
constexpr std::string_view kWarning =
    "нет CAP_NET_ADMIN и не root — туннель не поднимется. Обычно чинится переустановкой пакета (setcap "
    "ставится в postinst) или вручную: sudo setcap cap_net_admin,cap_net_raw+eip ";

template <typename Number>
std::optional<Number> read_number(std::string_view text, int base) {
  // std::from_chars rejects a leading plus, so one is dropped here: "+0" reads as 0, "++0" still
  // fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The number has to fill the whole text and fit the type, so "2x", an empty text and 17
  // significant hex digits for a 64-bit value all give none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::optional<std::string> status_field(std::string_view status, std::string_view key) {
  while (!status.empty()) {
    const auto end = status.find('\n');
    const std::string_view line = status.substr(0, end);
    if (line.starts_with(key)) return std::string(kuvo_common::trim_unicode_space(line.substr(key.size())));
    if (end == std::string_view::npos) break;
    status.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> read_status_field(std::string_view key) {
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string status{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return status_field(status, key);
}

bool status_allows_tunnel(const std::optional<std::string>& uid_field,
                          const std::optional<std::string>& cap_eff_field) {
  if (uid_field) {
    const auto words = kuvo_common::split_unicode_space(*uid_field);
    // The kernel lists the real uid first and the effective one second. The second decides, so "0
    // 1000 0 0" does not pass as root.
    if (words.size() >= 2 && read_number<std::uint32_t>(words[1], 10) == 0u) return true;
  }
  if (cap_eff_field) {
    const auto caps = read_number<std::uint64_t>(*cap_eff_field, 16);
    if (caps && (*caps & kNetAdminBit) != 0) return true;
  }
  return false;
}

bool file_has_net_admin(const std::filesystem::path& program) {
  vfs_ns_cap_data data{};
  const ssize_t size = ::getxattr(program.c_str(), "security.capability", &data, sizeof data);
  // Twelve bytes hold the header word and the first permitted and inheritable pair, which is as
  // much as is read below. The cast keeps the comparison signed, so the -1 of a failed call or an
  // absent attribute also ends here.
  if (size < static_cast<ssize_t>(sizeof(std::uint32_t) * 3)) return false;
  return (data.data[0].permitted & (1u << CAP_NET_ADMIN)) != 0;
}

std::string rights_warning(const std::filesystem::path& service) {
  return std::string(kWarning) + shell_quoted(service.string());
}

void check_tunnel_rights(const std::filesystem::path& service) {
  // Presence alone counts: an empty value skips the check too.
  if (std::getenv("KUVO_NO_ELEVATE") != nullptr) return;
  if (status_allows_tunnel(read_status_field("Uid:"), read_status_field("CapEff:"))) return;
  if (file_has_net_admin(service)) return;
  log_line(kClientPrefix, rights_warning(service));
}

}  // namespace kuvo_client
