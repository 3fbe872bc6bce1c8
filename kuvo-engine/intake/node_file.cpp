/*
 * Keeps node addresses in a small text file: loading splits each line at its first blank and drops
 * what does not parse, while saving builds the whole text in memory and swaps it in by rename.
 */
#include "kuvo-engine/intake/node_file.h"

#include "kuvo-engine/intake/text_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "kuvo-common/unicode.h"
#include "kuvo-engine/intake/node_names.h"

namespace kuvoengine {
namespace {

constexpr std::string_view kNodeExtension = "nodes";
constexpr std::string_view kNodeTempExtension = "nodes.tmp";

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path node_file_path(const std::filesystem::path& cache_file) {
  return std::filesystem::path(cache_file).replace_extension(kNodeExtension);
}

RememberedNodes load_remembered_nodes(const std::filesystem::path& node_file) {
  RememberedNodes nodes;
  for_each_line(read_utf8_file(node_file), [&](std::string_view line) {
    const std::size_t blank = line.find(' ');
    // Without a blank there is no address, and a blank in first place means an empty name.
    if (blank == std::string_view::npos || blank == 0) return;
    const auto address = kuvo_common::IpAddr::parse(line.substr(blank + 1));
    if (!address || is_fake_range_address(*address)) return;
    // When a name occurs twice, the later line wins.
    nodes.insert_or_assign(std::string(line.substr(0, blank)), *address);
  });
  return nodes;
}

void save_remembered_nodes(const std::filesystem::path& node_file, const RememberedNodes& nodes) {
  std::string text;
  for (const auto& [name, address] : nodes) {
    if (!text.empty()) text += '\n';
    text += name;
    text += ' ';
    text += address.to_string();
  }
  // The temporary file sits in the same directory, so the rename stays on one file system and
  // readers see either the old or the new content.
  const auto temp = std::filesystem::path(node_file).replace_extension(kNodeTempExtension);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write_all(fd, text);
  // Closed even after a failed write, so the descriptor does not leak; close itself may report a
  // late write error.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return;
  }
  if (::rename(temp.c_str(), node_file.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace kuvoengine
