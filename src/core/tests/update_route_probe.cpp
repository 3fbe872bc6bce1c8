// Hands a downloaded file over as the client does at the end of an update, then exits
// so the scripts it started go on: "appimage DOWNLOADED" (APPIMAGE names the image) or
// "package PACKAGE INSTALLER APP RESUME". Prints the route's error, if any, and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/core/update/install_routes.h"

int main(int argc, char** argv) {
  using namespace kuvo_client;
  const std::string mode = argc > 1 ? argv[1] : "";
  std::expected<void, std::string> done = std::unexpected(std::string("usage"));
  if (mode == "appimage" && argc == 3 && std::getenv("APPIMAGE"))
    done = replace_appimage(argv[2], std::getenv("APPIMAGE"), "1");
  if (mode == "package" && argc == 6)
    done = start_package_install(
        PackageRoute{.package = argv[2], .installer = argv[3], .app = argv[4], .resume = argv[5]});
  if (mode == "direct" && argc == 3) done = start_direct_install(argv[2]);
  if (!done) {
    std::printf("%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
