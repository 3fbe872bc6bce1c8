// The tunnel engine's entry point.
#include <string_view>
#include <vector>

#include "kuvo-engine/modes.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  return kuvoengine::engine_main(args);
}
