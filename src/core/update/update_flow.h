#pragma once
// The controller's side of self-update: the check and its offer, the download on a
// request thread, and the hand-over that ends this client. UI thread only.
#include <optional>

#include "src/core/update/fetch_release.h"

namespace kuvo_client {

class AppController;

// Something named "store-managed" beside the executable.
bool is_store_managed();
// Start-up: a saved newer release is offered again; a saved older one is deleted.
void offer_saved_update(AppController& controller);
void check_for_update(AppController& controller);
void handle_update_check(AppController& controller, FetchResult result);
void set_pending_release(AppController& controller, std::optional<FetchedRelease> release);
void start_update_download(AppController& controller);

}  // namespace kuvo_client
