// Test helper: `envelope_tool open|seal` reads the whole standard input and writes the
// result to standard output. A failed open writes the error text and exits 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "kuvo-common/envelope/envelope.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: envelope_tool open|seal\n";
    return 2;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const std::string_view mode = argv[1];
  if (mode == "seal") {
    std::cout << kuvo_common::seal_envelope(input);
    return 0;
  }
  if (mode == "open") {
    auto opened = kuvo_common::open_envelope(input);
    if (!opened) {
      std::cout << opened.error().text();
      return 1;
    }
    std::cout << *opened;
    return 0;
  }
  std::cerr << "usage: envelope_tool open|seal\n";
  return 2;
}
