// hysteria2-probe NODE_ADDR PORT SERVER_NAME PASSWORD [OBFS_PASSWORD]: the engine's
// hysteria2 client made as the build makes it (certificates unchecked; Salamander with
// the obfuscation password when one is given), one connect, and what came of it as
// "name value" lines: "connected", "udp", else "error_kind" and "error", then
// "restriction" and the client's log lines as "log". Exit 0 when it ran to the end.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/restriction.h"
#include "kuvo-transport/hysteria2/make_client.h"

namespace {

// Well inside the test's own limit; the client's own limits are 10 s each.
constexpr auto kBound = std::chrono::seconds(60);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s NODE_ADDR PORT SERVER_NAME PASSWORD [OBFS_PASSWORD]\n", argv[0]);
    return 2;
  }
  kuvo_common::LogCapture log;
  auto ip = kuvo_common::IpAddr::parse(argv[1]);
  if (!ip) return 2;
  kuvo_transport::Hysteria2Settings settings;
  settings.node = {*ip, static_cast<std::uint16_t>(std::stoi(argv[2]))};
  settings.server_name = argv[3];
  settings.password = argv[4];
  settings.insecure = true;
  if (argc == 6) settings.obfs_password = argv[5];

  asio::io_context io;
  auto client = kuvo_transport::make_hysteria2_client(settings, io.get_executor(), nullptr);
  if (!client) {
    std::printf("build_error %s\n", kuvo_common::fmt_engine_error(client.error()).c_str());
    return 1;
  }
  bool done = false;
  asio::co_spawn(
      io, (*client)->connect(),
      [&](std::exception_ptr error, kuvo_common::EngineResult<kuvo_transport::Hysteria2Connection> r) {
        done = true;
        if (error) {
          std::printf("error_kind exception\n");
        } else if (r) {
          std::printf("connected true\nudp %s\n", r->udp ? "true" : "false");
        } else {
          std::printf("error_kind %d\nerror %s\n", static_cast<int>(r.error().kind()),
                      std::string(r.error().detail()).c_str());
        }
      });
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
  std::printf("restriction %d\n", kuvo_common::current_restriction());
  for (const auto& line : log.messages()) std::printf("log %s\n", line.c_str());
  std::fflush(stdout);
  client->reset();
  return done ? 0 : 1;
}
