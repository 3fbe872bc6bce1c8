#pragma once
// Points a standard descriptor at a temporary file while alive; text() reads what
// was written there.
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace kuvoengine::testing {

class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(::tmpfile()), saved_(::dup(fd)) {
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    restore();
    ::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  std::string text() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0; at += n)
      out.append(buffer, n);
    return out;
  }

 private:
  int fd_;
  FILE* file_;
  int saved_;
};

}  // namespace kuvoengine::testing
