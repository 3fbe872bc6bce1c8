#pragma once
// Files the scan tests craft: written whole, their folders made first.
#include <filesystem>
#include <fstream>
#include <string>

namespace kuvocore::apps::scratch {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kuvocore::apps::scratch
