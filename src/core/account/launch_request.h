#pragma once
// Starts one account-server call on a request thread; its reply comes back to the UI
// thread through the controller's request table, to `done`.
#include <any>
#include <functional>
#include <memory>
#include <utility>

#include "src/core/app/app_controller.h"

namespace kuvo_client {

// What a call left empty in the AccountServer answers.
inline ApiError server_unreachable() { return {ApiErrorKind::Network, {}}; }

// One call of the AccountServer with its arguments; a call left empty fails.
template <typename F, typename... Args>
auto ask(const F& call, const Args&... args) -> decltype(call(args...)) {
  if (!call) return std::unexpected(server_unreachable());
  return call(args...);
}
// A call whose outcome nobody reads.
template <typename F, typename... Args>
bool tell(const F& call, const Args&... args) {
  if (call) call(args...);
  return true;
}

// `call(server)` runs on the request thread with the controller's AccountServer (never
// null there); `undo` runs when no thread could be had.
template <typename Reply, typename Call>
RequestId launch_request(AppController& controller, Call call,
                         std::function<void(AppController&, Reply)> done, std::function<void()> undo = {}) {
  using Table = RequestTable<AppController>;
  return controller.requests.launch(
      controller.services.loop, Table::template expecting<Reply>(std::move(done)),
      [server = controller.services.account_server, call = std::move(call)]() -> std::any {
        static const AccountServer kNone;
        return std::any(Reply(call(server ? *server : kNone)));
      },
      std::move(undo));
}

}  // namespace kuvo_client
