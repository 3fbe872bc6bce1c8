#pragma once
// Desktop tools on PATH as recording fakes: each writes its name, its arguments and
// (but xdg-open, which reads nothing) what it read to a file of its own in the record
// folder, whole once the tool has ended.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/core/tests/temp_folder.h"

namespace kuvo_client::testing {

inline void add_recording_tool(const std::filesystem::path& bin, const std::filesystem::path& record,
                               const std::string& name) {
  const auto path = bin / name;
  const std::string out = (record / name).string();
  std::ofstream(path) << "#!/bin/sh\n{ printf '%s' \"" << name << " $*|\"; [ \"" << name
                      << "\" = xdg-open ] || /bin/cat; } > \"" << out << ".tmp\"\n/bin/mv \"" << out
                      << ".tmp\" \"" << out << "\"\n";
  ::chmod(path.c_str(), 0755);
}

// What the tool recorded once it ended; "" when it has not run within a few seconds.
inline std::string recorded_by_tool(const std::filesystem::path& record, const std::string& name) {
  const auto path = record / name;
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(path) ? read_file(path) : "";
}

}  // namespace kuvo_client::testing
