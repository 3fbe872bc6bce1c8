#pragma once
// Turns one request into its result on the request's own thread.
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/src/core_state.h"
#include "core/src/rpc/request.h"

namespace kuvocore {

// The method's result, or nothing when the method has written its reply itself.
using MethodResult = std::optional<nlohmann::json>;

using Dispatcher = std::function<MethodResult(const Request&, const std::shared_ptr<CoreState>&)>;

MethodResult dispatch_request(const Request& request, const std::shared_ptr<CoreState>& core);

}  // namespace kuvocore
