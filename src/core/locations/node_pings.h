#pragma once
// Measuring the locations: one probe target per location with a kept key, sent to the
// service, and its answer stored by location id for the server rows. UI thread only.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuvo_client {

class AppController;

void ping_servers(AppController& controller);
// The answer for the locations `ids`, in the order of their targets.
void on_ping_result(AppController& controller, const std::vector<std::int64_t>& ids,
                    const nlohmann::json& result, const std::string& error);

}  // namespace kuvo_client
