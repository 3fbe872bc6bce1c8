// Test helper for the namespace tests: settles and pins the node names of a document
// with the real system resolver, as the bring-up does, and prints the outcome as one
// JSON object: {"ok","error","tree","addresses","log","waited_ms"}.
//   node_probe DOCUMENT [NODE_FILE]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-engine/intake/node_names.h"
#include "kuvo-engine/intake/node_settle.h"

int main(int argc, char** argv) {
  using namespace kuvoengine;
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: node_probe DOCUMENT [NODE_FILE]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const nlohmann::json tree = nlohmann::json::parse(in);
  std::optional<std::filesystem::path> node_file;
  if (argc == 3) node_file = argv[2];

  kuvo_common::LogCapture log;
  auto runtime = std::move(kuvo_common::runtime::Runtime::create(2).value());
  kuvo_common::runtime::SystemClock clock;
  const auto names = node_host_names(tree);
  auto resolution = start_node_resolution(runtime->executor(), names);
  const auto started = std::chrono::steady_clock::now();
  const auto settled = runtime->block_on(settle_node_addresses(resolution, names, node_file, clock));
  const auto waited = std::chrono::steady_clock::now() - started;

  nlohmann::json out;
  out["ok"] = settled.has_value();
  out["waited_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  if (settled) {
    auto pinned = pin_node_addresses(tree, *settled);
    out["tree"] = pinned.tree;
    out["addresses"] = nlohmann::json::array();
    for (const auto& a : pinned.node_addresses) out["addresses"].push_back(a.to_string());
  } else {
    out["error"] = settled.error().text;
  }
  out["log"] = nlohmann::json::array();
  for (const auto& line : log.lines()) {
    out["log"].push_back({{"level", static_cast<int>(line.level)}, {"message", line.message}});
  }
  std::cout << out.dump() << std::endl;
  // A lookup may still hang in the system resolver; the outcome is out, so do not
  // wait for it.
  std::_Exit(0);
}
