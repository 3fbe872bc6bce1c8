#pragma once
// Starting the keys request when the cached keys are due. The controller gives the
// cache (`country_keys()`) and the request table (`request_table()`); the request runs on
// a thread of its own and its result reaches the cache on the UI thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "src/core/api/request_table.h"
#include "src/core/api/requests.h"
#include "src/core/keys/country_keys.h"

namespace kuvo_client {

using KeysResult = std::expected<KeysResponse, ApiError>;

// Does nothing without an account number or a device id, or when the keys are not due.
template <typename Controller>
void refresh_country_keys(Controller& controller, UiLoop& loop, std::shared_ptr<ApiClient> api,
                          const std::string& account, const std::string& device_id, bool force) {
  if (account.empty() || device_id.empty()) return;
  const auto request_time = controller.country_keys().begin_refresh(force);
  if (!request_time) return;
  using Table = RequestTable<Controller>;
  controller.request_table().launch(
      loop,
      Table::template expecting<KeysResult>([time = *request_time](Controller& owner, KeysResult result) {
        owner.country_keys().on_keys(time, result);
      }),
      [api = std::move(api), account, device_id]() -> std::any {
        return KeysResult(fetch_country_keys(*api, account, device_id));
      });
}

}  // namespace kuvo_client
