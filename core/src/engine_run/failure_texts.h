#pragma once
// What a failed tunnel order means for the user: the toast key the client shows, the
// text of the state event (with a hint on how to grant the network rights), and
// whether a failed engine start is worth one more try.
#include <optional>
#include <string>
#include <string_view>

#include "core/src/vpn/order_reply.h"

namespace kuvocore::connect {

inline constexpr std::string_view kErrNoPermission = "err_no_permission";
inline constexpr std::string_view kErrNoPermissionAppImage = "err_no_permission_appimage";
inline constexpr std::string_view kErrAdapterBusy = "err_adapter_busy";
inline constexpr std::string_view kErrBadConfig = "err_bad_config";
inline constexpr std::string_view kErrTunnelFailed = "err_tunnel_failed";

// The prefix of a failure to write the engine's document (a start or a live swap).
inline constexpr std::string_view kGenerationFailed = "Ошибка генерации конфига: ";

inline constexpr std::string_view kRetryAdapterBusy =
    "⚠️ TUN-адаптер занят — чистим систему и пробуем ещё раз...";
inline constexpr std::string_view kRetryStart =
    "⚠️ туннель не поднялся — убираемся и пробуем ещё раз...";

// The system refused the rights (compared without letter case, Cyrillic included).
bool is_permission_error(std::string_view message);

// Something the start needs exists already or is held: the TUN adapter is busy.
bool is_already_exists_error(std::string_view message);

// Whether the service runs from an AppImage: APPIMAGE is set, to any value, even empty.
bool appimage_set();

// The toast key of a failed order; `appimage` is whether APPIMAGE is set at all.
std::string_view toast_key(const TunnelFailure& failure, bool appimage);

// The text after "❌ " and the prefix in the state event. `own_exe` is the service's
// own executable path, nothing when it cannot be read.
std::string failure_user_text(std::string_view kind, std::string_view message,
                              const std::optional<std::string>& own_exe);

// How to get the network rights back, for the installation the service runs from.
std::string permission_hint(const std::optional<std::string>& own_exe);

// `text` as one shell word: unchanged when it holds only letters, digits and
// "/._+-", else in single quotes.
std::string shell_word(std::string_view text);

// False when trying the engine start again cannot help: no rights, a link or document
// the engine cannot use, or an account refusal. (A newer waiting order also stops the
// retry; the caller knows about that.)
bool start_worth_retry(std::string_view kind, std::string_view message);

// The order's failure when the random source cannot give the counters secret: an
// endpoint without a secret would let any local program read the counters.
std::string random_source_failure(int error_code);

// The log line before the retry.
std::string_view retry_line(std::string_view message);

}  // namespace kuvocore::connect
