#pragma once
// An owned file descriptor and the close-on-exec pipes that connect a process to its
// children.
#include <expected>
#include <utility>

#include "kuvo-common/io_error.h"

namespace kuvo_common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the descriptor held so far and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that a child
// only ever gets the ends it is given explicitly, and an end can never sit on one of
// the standard descriptors it is meant to replace.
std::expected<Pipe, IoError> make_pipe();

}  // namespace kuvo_common
