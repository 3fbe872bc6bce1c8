#pragma once
// Sending the support report: sealed by the engine when it can (only the service can
// read it then), as one file of a multipart request with a support-chat token; a send
// that did not go through leaves a marker that the next start retries.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/support/support_report.h"

namespace kuvo_client {

class ApiClient;

inline constexpr std::string_view kSealMagic = "KUVOLOG1";
// A sealer that hangs would hold every later upload: it is killed after this.
inline constexpr auto kSealLimit = std::chrono::seconds(60);

// The sealed bytes, or none when sealing failed in any way.
std::optional<std::string> seal_report(const std::filesystem::path& engine, const std::string& report,
                                       std::chrono::milliseconds limit = kSealLimit);

// "kuvo-linux-YYYY-MM-DD-HH-MM-SS.txt" from a report timestamp.
std::string upload_file_name(std::string_view timestamp);
std::string multipart_body(std::string_view boundary, std::string_view token, std::string_view text,
                           std::string_view file_name, std::string_view payload);

std::filesystem::path send_pending_path();
void clear_send_pending();

enum class RetryAction { Stop, Delete, Retry };
// The marker's text, now and the marker's modification time (none: unreadable).
RetryAction retry_action(std::string_view marker, std::int64_t now_secs,
                         std::optional<std::int64_t> mtime_secs);

// The upload thread's body: true when the report went out.
bool upload_support_log(const SupportSnapshot& snapshot, const std::string& account, ApiClient& api,
                        const std::filesystem::path& engine);

}  // namespace kuvo_client
