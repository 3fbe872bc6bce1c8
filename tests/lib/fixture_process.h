#pragma once
// A test fixture program started for one test, which reports on its standard output one
// line at a time (its port first, then what it saw); ended when the holder goes.
#include <cstdio>
#include <string>

namespace kuvo_test {

class FixtureProcess {
 public:
  explicit FixtureProcess(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
  ~FixtureProcess() {
    if (pipe_) pclose(pipe_);
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  // The next line, without its line feed; empty once the program has ended.
  std::string line() {
    std::string out;
    if (!pipe_) return out;
    for (int c; (c = std::fgetc(pipe_)) != EOF && c != '\n';) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  FILE* pipe_ = nullptr;
};

}  // namespace kuvo_test
