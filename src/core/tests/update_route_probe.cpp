// Hands a downloaded file over as the client does at the end of an update, then exits
// so the scripts it started go on: "appimage DOWNLOADED" (APPIMAGE names the image) or
// "package PACKAGE INSTALLER APP RESUME". Prints the route's error, if any, and exits 1.
// Also the download steps against a stand-in: "check" (the manifest from the origins)
// and "download URL SHA256|- FOLDER"; these print the outcome.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/core/api/api_client.h"
#include "src/core/update/fetch_release.h"
#include "src/core/update/install_routes.h"
#include "src/core/update/release_download.h"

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
  if (mode == "check") {
    const auto release = fetch_release(process_api_client(), kuvo_update::InstallKind::Deb);
    if (!release)
      std::printf("error %s\n", release.error().c_str());
    else if (!*release)
      std::printf("none\n");
    else
      std::printf("release %s %s %s\n", (*release)->release.version.c_str(), (*release)->release.url.c_str(),
                  (*release)->release.sha256.value_or("-").c_str());
    return 0;
  }
  if (mode == "download" && argc == 5) {
    const std::string digest = argv[3];
    const kuvo_update::Release release{"2.84.0", argv[2],
                                       digest == "-" ? std::nullopt : std::optional(digest)};
    const auto file = download_release_file(release, argv[4]);
    std::printf("%s\n", file ? ("ok " + file->string()).c_str() : ("error " + file.error()).c_str());
    return 0;
  }
  if (!done) {
    std::printf("%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
