#pragma once
// The log texts of resolver discovery, pre-resolution and the system-DNS checks.
#include <string_view>

namespace kuvocore {

// Whole lines, so that each text reads as it is logged.
// clang-format off
inline constexpr std::string_view kBypassResolver = "системный резолвер похож на локальную заглушку — direct-домены пойдут напрямую на {}";
inline constexpr std::string_view kNoBypassResolver = "системный резолвер похож на локальную заглушку, но обходной DNS не найден — direct-домены пойдут через резолвер ОС";
inline constexpr std::string_view kCdnUnresolved = "⚠️ Адрес CDN не разрешён — туннель через него не поднимется.";
inline constexpr std::string_view kServerUnresolved = "⚠️ Предразрешение адреса сервера не удалось — ядро попробует само.";
inline constexpr std::string_view kSystemDnsChanged = "системный DNS сменился ({} больше не числится) — переподнимаю туннель";
inline constexpr std::string_view kRevertFailed = "⚠️ Не удалось снять DNS-регистрацию {} в systemd-resolved: {}";
inline constexpr std::string_view kRegistrationDropped = "Снята DNS-регистрация {} в systemd-resolved (защита от петли системного резолва).";
// clang-format on

}  // namespace kuvocore
