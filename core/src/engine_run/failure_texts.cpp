/*
 * Sorts a failed order by marks found in its message and by its exact kind, and derives from that
 * the toast, the user's text and the retry decision. The order of the tests matters, since one
 * failure can match several of them. The caller passes in the executable path and the AppImage
 * setting, so most answers depend on the arguments alone.
 */
#include "core/src/engine_run/failure_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kuvo-common/io_error.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::connect {

namespace {

// Messages are lower-cased before the search but the marks are not, so a new mark in any of these
// lists must be written in lower case; "Permission denied" would never match.
constexpr std::array<std::string_view, 3> kPermissionMarks = {"operation not permitted", "permission denied",
                                                              "нет прав администратора"};
// The last two are Linux's words for a `kuvotun` that another process holds.
constexpr std::array<std::string_view, 5> kExistsMarks = {"already exists", "object already exists",
                                                          "file already exists", "file exists",
                                                          "device or resource busy"};
// A link or document that cannot work; another start would fail the same way.
constexpr std::array<std::string_view, 4> kFinalMarks = {"не разобрать", "не поддерживается клиентом",
                                                         "ошибка генерации конфига", "ошибка конфигурации"};
// Refusals of the account or the document: the node or the engine would refuse again.
constexpr std::array<std::string_view, 4> kFinalKinds = {"subscription", "device_limit", "auth", "config"};

constexpr std::string_view kRandomSourceFailed = "генератор случайных: {}";
constexpr std::string_view kConfigFailure = "ошибка конфигурации: {}";
constexpr std::string_view kNoRights = "нет прав на создание VPN-туннеля (CAP_NET_ADMIN)";
constexpr std::string_view kHintReinstall =
    "{}. Переустановите пакет .deb/.rpm — права выдаются при установке.";
constexpr std::string_view kHintAppImage =
    "{}. Закройте приложение и запустите AppImage заново — при первом запуске он один раз спросит пароль и "
    "выдаст "
    "себе права.";
constexpr std::string_view kHintSetcap =
    "{}. Переустановите пакет .deb/.rpm — права выдаются при установке. Либо выдайте вручную: sudo setcap "
    "cap_net_admin,cap_net_raw+eip {}";

template <std::size_t N>
bool lower_holds_any(std::string_view text, const std::array<std::string_view, N>& marks) {
  const std::string lower = kuvo_common::to_lower_unicode(text);
  for (const std::string_view mark : marks) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

// The ranges are spelled out so that the locale plays no part. Bytes of non-ASCII letters fall
// outside them, so a path with Cyrillic in it gets quoted.
bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._+-").find(c) != std::string_view::npos;
}

}  // namespace

bool is_permission_error(std::string_view message) { return lower_holds_any(message, kPermissionMarks); }

bool is_already_exists_error(std::string_view message) { return lower_holds_any(message, kExistsMarks); }

bool appimage_set() { return std::getenv("APPIMAGE") != nullptr; }

std::string_view toast_key(const TunnelFailure& failure, bool appimage) {
  if (is_permission_error(failure.message)) return appimage ? kErrNoPermissionAppImage : kErrNoPermission;
  if (is_already_exists_error(failure.message)) return kErrAdapterBusy;
  // Reached only when no message mark matched: a "config" failure whose text holds "permission
  // denied" shows the missing rights, not a bad config.
  if (failure.kind == "config") return kErrBadConfig;
  return kErrTunnelFailed;
}

std::string shell_word(std::string_view text) {
  // The test for empty text is needed because all_of is true for an empty range; an empty string
  // has to become '' to remain a word.
  if (!text.empty() && std::ranges::all_of(text, is_shell_safe)) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string permission_hint(const std::optional<std::string>& own_exe) {
  // Without a path the kind of installation cannot be told, so the advice names the package and
  // leaves out the manual command.
  if (!own_exe) return fmt::format(fmt::runtime(kHintReinstall), kNoRights);
  // An AppImage runs from its mount under /tmp.
  if (own_exe->find("/.mount_") != std::string::npos || own_exe->starts_with("/tmp/")) {
    return fmt::format(fmt::runtime(kHintAppImage), kNoRights);
  }
  // The path becomes part of a command meant for pasting into a shell, so "/opt/my app/x" has to
  // appear in quotes to stay one argument.
  return fmt::format(fmt::runtime(kHintSetcap), kNoRights, shell_word(*own_exe));
}

std::string failure_user_text(std::string_view kind, std::string_view message,
                              const std::optional<std::string>& own_exe) {
  if (message.empty()) return {};
  // Here the kind goes before the permission marks, the reverse of toast_key: a "config" failure
  // that mentions "permission denied" keeps its own text behind the prefix and gets no hint about
  // rights.
  if (kind == "config") return fmt::format(fmt::runtime(kConfigFailure), message);
  if (is_permission_error(message)) return permission_hint(own_exe);
  return std::string(message);
}

bool start_worth_retry(std::string_view kind, std::string_view message) {
  // These marks rule out a retry whatever the kind is. A busy adapter is not among them, so kind
  // "start" with "file exists" is tried again.
  if (is_permission_error(message) || lower_holds_any(message, kFinalMarks)) return false;
  // Kinds are compared whole and with letter case, so "auth" is final, while an unknown or empty
  // kind allows the retry.
  return std::ranges::find(kFinalKinds, kind) == kFinalKinds.end();
}

std::string random_source_failure(int error_code) {
  return fmt::format(fmt::runtime(kRandomSourceFailed), kuvo_common::IoError::from_errno(error_code).text());
}

std::string_view retry_line(std::string_view message) {
  return is_already_exists_error(message) ? kRetryAdapterBusy : kRetryStart;
}

}  // namespace kuvocore::connect
