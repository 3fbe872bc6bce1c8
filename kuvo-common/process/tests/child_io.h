#pragma once
// Small helpers the process tests share.
#include <unistd.h>

#include <string>

#include "kuvo-common/process/fd.h"

namespace kuvo_common::testing_support {

// Everything left on `fd` until its end.
inline std::string read_to_end(const Fd& fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline bool write_all(const Fd& fd, const std::string& bytes) {
  return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace kuvo_common::testing_support
