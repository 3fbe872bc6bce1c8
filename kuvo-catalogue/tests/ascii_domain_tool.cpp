// One domain per input line; prints its ASCII form, or "!" when the conversion fails.
#include <iostream>
#include <string>

#include "kuvo-catalogue/ascii_label.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto ascii = kuvo_catalogue::ascii_domain(line);
    std::cout << (ascii ? *ascii : "!") << '\n';
  }
  return 0;
}
