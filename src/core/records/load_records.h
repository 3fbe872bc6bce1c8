#pragma once
// Start-up reads of account.json and routing.json: a file that is absent or unreadable
// never stops the client. An unreadable file is first kept beside itself as ….json.bad
// (owner-only): account.json holds the only copy of the account number.
#include "src/core/records/account.h"
#include "src/core/records/routing.h"

namespace kuvo_client {

// The defaults when absent or unreadable; the file itself is left for the next write.
Account load_account_file();
// The file's record; when absent or unreadable, default_routing() written at once.
RoutingData load_routing_file();

}  // namespace kuvo_client
