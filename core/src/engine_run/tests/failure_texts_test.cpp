/*
 * Tables of failure messages are run through the functions that classify a failed tunnel start,
 * and every row fixes the exact result. The message text is first sorted into a permission or an
 * already-exists failure. The toast key, the sentence shown to the user and the decision to start
 * again then depend on that class together with the failure's kind. The expected strings are
 * compared whole, so a changed word or space in a user text fails here. One test changes the
 * process's APPIMAGE variable and puts it back; the others work only on their arguments.
 */
#include "core/src/engine_run/failure_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace kuvocore::connect {
namespace {

// Holds none of the "exists" wording, yet the tables expect it to count as an already-exists
// failure: a busy device means the adapter is taken.
constexpr std::string_view kTunBusy = "интерфейс kuvotun не создан: Device or resource busy (os error 16)";

// The phrases are found anywhere in the message and in any letter case, Cyrillic included, so
// folding ASCII letters alone would fail the upper-case Russian row. "permission to exist" shares
// words with both classes and belongs to neither: whole phrases count, not single words.
TEST(ErrorClasses, MatchWithoutLetterCase) {
  const struct {
    std::string_view message;
    bool permission;
    bool exists;
  } cases[] = {
      {"Operation not permitted (os error 1)", true, false},
      {"open /dev/net/tun: PERMISSION DENIED", true, false},
      {"НЕТ ПРАВ АДМИНИСТРАТОРА", true, false},
      {"Нет прав администратора для маршрутов", true, false},
      {"Cannot create a file when that file already exists", false, true},
      {"RTNETLINK answers: File exists", false, true},
      {kTunBusy, false, true},
      {"Object Already Exists", false, true},
      {"permission to exist", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_permission_error(c.message), c.permission);
    EXPECT_EQ(is_already_exists_error(c.message), c.exists);
  }
}

// The message outranks the kind: "config" with "permission denied: /etc/x" gives
// err_no_permission, and only a config message of neither class reaches err_bad_config. The kind
// is compared with its letter case, so "Config" falls through to err_tunnel_failed. The AppImage
// flag changes the permission key alone.
TEST(ToastKey, PermissionFirstThenBusyThenConfig) {
  const struct {
    TunnelFailure failure;
    bool appimage;
    std::string_view key;
  } cases[] = {
      {{"create", "Operation not permitted"}, false, "err_no_permission"},
      {{"create", "Operation not permitted"}, true, "err_no_permission_appimage"},
      {{"config", "permission denied: /etc/x"}, false, "err_no_permission"},
      {{"create", std::string(kTunBusy)}, false, "err_adapter_busy"},
      {{"config", "file already exists"}, false, "err_adapter_busy"},
      {{"config", "неизвестное поле"}, false, "err_bad_config"},
      {{"Config", "x"}, false, "err_tunnel_failed"},
      {{"", "❌ данный тип протокола не поддерживается клиентом"}, true, "err_tunnel_failed"},
      {{"", ""}, false, "err_tunnel_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.message);
    EXPECT_EQ(toast_key(c.failure, c.appimage), c.key);
  }
}

TEST(AppImageSet, AnyValueEvenEmpty) {
  const char* saved = std::getenv("APPIMAGE");
  // Copied into a string before the environment changes, because the pointer from getenv may not
  // survive setenv or unsetenv.
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("APPIMAGE");
  EXPECT_FALSE(appimage_set());
  ::setenv("APPIMAGE", "", 1);
  // Being set is what counts, not the value: an empty APPIMAGE still answers true.
  EXPECT_TRUE(appimage_set());
  if (kept) {
    ::setenv("APPIMAGE", kept->c_str(), 1);
  } else {
    ::unsetenv("APPIMAGE");
  }
}

// Kind "config" is decided before the permission class here, the reverse of toast_key, so a config
// failure keeps its own message behind the prefix. An empty message stays empty, without even the
// prefix.
TEST(FailureUserText, ConfigPermissionAndPlain) {
  const std::string no_rights = "нет прав на создание VPN-туннеля (CAP_NET_ADMIN)";
  const std::string reinstall =
      no_rights + ". Переустановите пакет .deb/.rpm — права выдаются при установке.";
  const std::string appimage =
      no_rights +
      ". Закройте приложение и запустите AppImage заново — при первом запуске он один "
      "раз спросит пароль и выдаст себе права.";
  // Ends in a space because the rows append the program's path to form a command the user can
  // paste.
  const std::string setcap = reinstall + " Либо выдайте вручную: sudo setcap cap_net_admin,cap_net_raw+eip ";
  // A path under /tmp or with a .mount_ folder gets the AppImage text; either sign is enough.
  // Other paths go into the setcap command, in single quotes once they hold a character special to
  // the shell. An apostrophe closes the quotes, is escaped and opens them again, so it's becomes
  // 'it'\''s', and $(reboot) stays plain text.
  const struct {
    std::string_view kind;
    std::string_view message;
    std::optional<std::string> exe;
    std::string text;
  } cases[] = {
      {"config", "нет поля", "/usr/bin/kuvocore", "ошибка конфигурации: нет поля"},
      {"config", "Operation not permitted", "/usr/bin/kuvocore",
       "ошибка конфигурации: Operation not permitted"},
      {"create", "Operation not permitted", std::nullopt, reinstall},
      {"create", "Operation not permitted", "/tmp/.mount_KuvoAb/usr/bin/kuvocore", appimage},
      {"create", "Permission denied", "/tmp/kuvocore", appimage},
      {"create", "Permission denied", "/opt/x/.mount_a/kuvocore", appimage},
      {"create", "Permission denied", "/usr/lib/kuvo/kuvocore", setcap + "/usr/lib/kuvo/kuvocore"},
      {"create", "Permission denied", "/home/u/My Apps/kuvocore", setcap + "'/home/u/My Apps/kuvocore'"},
      {"create", "Permission denied", "/home/u/it's/kuvo_core+1.0-x",
       setcap + "'/home/u/it'\\''s/kuvo_core+1.0-x'"},
      {"create", "Permission denied", "/home/u/$(reboot)/kuvocore", setcap + "'/home/u/$(reboot)/kuvocore'"},
      {"create", "something broke", "/usr/bin/kuvocore", "something broke"},
      {"config", "", "/usr/bin/kuvocore", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.value_or("(none)"));
    EXPECT_EQ(failure_user_text(c.kind, c.message, c.exe), c.text);
  }
}

// Either the kind or the message can rule a retry out: "auth" does so whatever the message, while
// an empty kind leaves it to the text. retry_line looks at the message alone, so it has an answer
// even for rows that are not retried.
TEST(StartRetry, OnlyFailuresAnotherStartCanMend) {
  const struct {
    std::string_view kind;
    std::string_view message;
    bool retry;
    std::string_view line;
  } cases[] = {
      {"create", kTunBusy, true, kRetryAdapterBusy},
      {"create", "RTNETLINK answers: File exists", true, kRetryAdapterBusy},
      {"", "движок не найден: /opt/kuvo/kuvoengine", true, kRetryStart},
      {"create", "engine ended", true, kRetryStart},
      {"subscription", "expired", false, kRetryStart},
      {"device_limit", "x", false, kRetryStart},
      {"auth", "x", false, kRetryStart},
      {"config", "x", false, kRetryStart},
      {"create", "Operation not permitted", false, kRetryStart},
      {"", "Ссылку НЕ РАЗОБРАТЬ", false, kRetryStart},
      {"", "данный тип протокола не поддерживается клиентом", false, kRetryStart},
      {"", "Ошибка генерации конфига: x", false, kRetryStart},
      {"", "Ошибка конфигурации: x", false, kRetryStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(start_worth_retry(c.kind, c.message), c.retry);
    EXPECT_EQ(retry_line(c.message), c.line);
  }
}

TEST(RandomSourceFailure, NamesTheSystemError) {
  // The number 11 and its wording are what Linux gives for EAGAIN.
  EXPECT_EQ(random_source_failure(EAGAIN),
            "генератор случайных: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace kuvocore::connect
