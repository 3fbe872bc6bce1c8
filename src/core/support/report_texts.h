/*
 * Holds the report's Russian wording apart from the code that gathers the facts, including the
 * notes that tell the reader how far a TCP result can be believed while the tunnel is up.
 */
#pragma once
// Fixed texts of the support report, byte for byte.
#include <string_view>

namespace kuvo_client::report_texts {

// Filled through fmt::runtime, so the compiler does not check the placeholders: one more than the
// call has arguments throws at run time.
inline constexpr std::string_view kHeader = "Kuvo Connect {} — журнал для поддержки\n";
inline constexpr std::string_view kCollected = "собран: {} (UTC)\n";
// The header texts and notes end in their own newline because they are joined directly to what
// follows.
inline constexpr std::string_view kTunnelUp =
    "туннель: ПОДНЯТ — TCP до бэкенда и до других нод ниже принимает наш стек, время ничего не доказывает; "
    "честны "
    "HTTPS-ответы и проба ноды мимо туннеля в журнале («проверка: …», «проба мимо туннеля: …»)\n";
inline constexpr std::string_view kTunnelDown = "туннель: не поднят — проверки ниже идут напрямую\n";
inline constexpr std::string_view kBackendTunnelNote =
    "туннель поднят: TCP ниже — до нашего же стека, не до бэкенда\n";
inline constexpr std::string_view kServersTunnelNote =
    "туннель поднят: мимо него идёт только нода, к которой он поднят; TCP до остальных принимает наш стек\n";
inline constexpr std::string_view kNoKey = "{}: ключа нет";
inline constexpr std::string_view kNoServers = "список серверов пуст";
inline constexpr std::string_view kNoRouting = "нет routing.json";
inline constexpr std::string_view kBadRouting = "routing.json не читается";
inline constexpr std::string_view kLogEmpty = "журнал пуст";
inline constexpr std::string_view kNotStarted = "не запустилось: {}";

}  // namespace kuvo_client::report_texts
