#pragma once
// The per-user folder of the service's files (the engine document, the fake-address
// store, the rule-set folder).
#include <filesystem>

namespace kuvocore {

// $APPDATA/Kuvo Connect when APPDATA is set and not empty; else
// ($HOME, or "." without one)/.config/Kuvo Connect.
std::filesystem::path user_data_dir();

}  // namespace kuvocore
