// Sends the support log once, as the upload thread does, for the tests that drive it
// against the account-server stand-in: "upload ACCOUNT ENGINE" prints "sent" or
// "failed". The client's log lines go to standard error (no log file is opened).
#include <cstdio>
#include <string>

#include "src/core/api/api_client.h"
#include "src/core/support/support_upload.h"

int main(int argc, char** argv) {
  using namespace kuvo_client;
  if (argc != 4 || std::string(argv[1]) != "upload") return 2;
  const SupportSnapshot snapshot{
      .state = "disconnected", .servers = {}, .subscription = "нет", .selected = {}};
  std::printf("%s\n",
              upload_support_log(snapshot, argv[2], process_api_client(), argv[3]) ? "sent" : "failed");
  return 0;
}
