#pragma once
// Where the client's files live. Every function reads the environment anew (raw bytes,
// no encoding asked of them) and keeps no state, so any thread may call it.
#include <filesystem>
#include <string_view>

namespace kuvo_client {

// The folder shared with kuvocore below the configuration and cache roots.
inline constexpr std::string_view kAppFolder = "Kuvo Connect";

// `relative` below USERPROFILE, else HOME (each only when set and not empty), else ".".
std::filesystem::path home_path(const std::filesystem::path& relative);
// APPDATA when set (even empty), else ~/.config; then "Kuvo Connect".
std::filesystem::path config_dir();
// LOCALAPPDATA when set (even empty), else ~/.cache; then "Kuvo Connect".
std::filesystem::path cache_dir();
std::filesystem::path logs_dir();
// KUVO_LOG when set (even empty: such a file cannot be opened), else logs/kuvo.log.
std::filesystem::path log_path();
// log_path with its extension replaced by "1.log": kuvo.log → kuvo.1.log, x → x.1.log.
std::filesystem::path previous_log_path();
// The folder of the running executable, "." when it cannot be told.
std::filesystem::path exe_dir();

// `path` with its extension replaced (or added): account.json, "tmp" → account.tmp.
std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension);

}  // namespace kuvo_client
