/*
 * Runs the server's offline_heartbeat callback on one joined thread, so the caller blocks until it
 * returns; with no server or no such callback it returns at once.
 */
#include "src/core/connection/exit_heartbeat.h"

#include "src/core/account/account_server.h"
#include "src/core/thread/small_thread.h"

namespace kuvo_client {

void send_offline_heartbeat_at_exit(const std::shared_ptr<const AccountServer>& server,
                                    const std::string& code, const std::string& device_id) {
  if (!server || !server->offline_heartbeat) return;
  JoinedSmallThreads thread(kRequestThreadStack);
  (void)thread.start([server, code, device_id] { server->offline_heartbeat(code, device_id); });
  thread.join_all();
}

}  // namespace kuvo_client
