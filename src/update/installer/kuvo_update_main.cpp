// kuvo-update PACKAGE: the client's root installer, started through pkexec. Status 0
// when the package is installed; else 1 with one line on standard error.
#include <unistd.h>

#include <cstdio>

#include "src/update/installer/install_package.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("использование: kuvo-update ПАКЕТ\n", stderr);
    return 1;
  }
  if (::geteuid() != 0) {
    std::fputs("kuvo-update: нужны права root\n", stderr);
    return 1;
  }
  const auto installed = kuvo_update::install_package(argv[1], kuvo_update::InstallerSetup{});
  if (!installed) {
    std::fprintf(stderr, "kuvo-update: %s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}
