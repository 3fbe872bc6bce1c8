#pragma once
// The controller's account server as the program has it: every call is the request of
// the account-server client, sharing one client (and so one agent) between threads.
#include <memory>

#include "src/core/account/account_server.h"

namespace kuvo_client {

class ApiClient;

std::shared_ptr<const AccountServer> account_server_over(std::shared_ptr<ApiClient> api);

// Over the build's origins and the process's origin state.
std::shared_ptr<const AccountServer> program_account_server();

}  // namespace kuvo_client
