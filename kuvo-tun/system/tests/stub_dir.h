#pragma once
// A temporary directory of recording stub programs for the helper tests. Each stub
// appends one line to calls.log: its name and arguments, then "<" and what it read on
// standard input (when anything), and exits as its body says.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/temp_dir.h"

namespace kuvo_tun::testing {

class StubDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string log_path() const { return (dir_ / "calls.log").string(); }

  // `tail` is shell code run after the call is recorded (an exit, a sleep...).
  std::string add(const std::string& name, const std::string& tail = "exit 0") const {
    const auto file = dir_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n"
        << "line=\"$(basename \"$0\")\"\n"
        << "for a in \"$@\"; do line=\"$line $a\"; done\n"
        << "input=\"$(cat)\"\n"
        << "[ -n \"$input\" ] && line=\"$line <$input\"\n"
        << "printf '%s\\n' \"$line\" >> '" << log_path() << "'\n"
        << tail << "\n";
    out.close();
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file.string();
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  kuvo_test::TempDir dir_{"kuvo-stubs"};
};

}  // namespace kuvo_tun::testing
