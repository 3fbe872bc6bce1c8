#pragma once
// The account server hears that the device went offline as the client quits.
#include <memory>
#include <string>

namespace kuvo_client {

struct AccountServer;

// Sends the offline heartbeat on a request thread of its own and waits for that thread:
// the process must not end in the middle of the exchange. The wait is bounded by the
// account-server agent's overall limit on each try; nothing is reported back. When no
// thread can be had, quitting goes on without the heartbeat.
void send_offline_heartbeat_at_exit(const std::shared_ptr<const AccountServer>& server,
                                    const std::string& code, const std::string& device_id);

}  // namespace kuvo_client
