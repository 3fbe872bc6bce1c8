/*
 * Cuts the name after the last slash or backslash, copying it before the path is moved.
 */
#include "kuvo-net/process/process_info.h"

namespace kuvo_net {

ProcessInfo make_process_info(std::string path) {
  const std::size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return ProcessInfo{std::move(path), std::move(name)};
}

}  // namespace kuvo_net
