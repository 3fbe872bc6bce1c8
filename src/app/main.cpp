// kuvo-connect: the desktop client.
#include <malloc.h>
#include <signal.h>

#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

#include "src/app/run_gui.h"

// The client's QML module, linked in statically.
Q_IMPORT_QML_PLUGIN(Kuvo_UiPlugin)

int main(int argc, char** argv) {
  // Before any thread exists: two arenas keep a long-running GUI's heap small.
  ::mallopt(M_ARENA_MAX, 2);
  // A write to a service that has gone must fail, not end the client.
  ::signal(SIGPIPE, SIG_IGN);
  const auto result = kuvo_client::run_gui(argc, argv);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
