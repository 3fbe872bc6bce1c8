// The reset of ruled applications as a small program for tests with real processes:
// one process rule from the command line, one reset over the system's /proc, the count
// line (if any) in the service log on standard error.
//
//   kuvo_reset_driver --name NAME | --path PATH | --folder FOLDER
#include <cstdio>
#include <string_view>

#include "core/src/engine_run/ruled_reset.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kuvo_reset_driver --name NAME | --path PATH | --folder FOLDER\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  kuvocore::RoutePlan plan;
  if (kind == "--name") {
    plan.process_names.emplace_back(argv[2]);
  } else if (kind == "--path") {
    plan.process_paths.emplace_back(argv[2]);
  } else if (kind == "--folder") {
    plan.app_dirs.emplace_back(argv[2]);
  } else {
    std::fputs("unknown rule kind\n", stderr);
    return 2;
  }
  kuvocore::reset_ruled_connections(plan);
  return 0;
}
