/*
 * Keeps the client's fixed messages in one place as compile-time string views.
 */
#pragma once
// The account-server client's fixed texts, byte for byte.
#include <string_view>

namespace kuvo_client::api_texts {

inline constexpr std::string_view kBadReply = "неверный ответ сервера";
inline constexpr std::string_view kEmptyReply = "Пустой ответ сервера";
inline constexpr std::string_view kEmptyLink = "Пустая ссылка от сервера";
inline constexpr std::string_view kDeviceLimitMessage = "Лимит устройств";
inline constexpr std::string_view kSubscriptionRequiredMessage = "subscription_required";
inline constexpr std::string_view kHeartbeatNotOk = "пульс: сервер ответил ok=false";
inline constexpr std::string_view kThreadFailed = "не удалось создать поток для запроса";
// classify_server_error looks for this word through a literal of its own, so a change here does
// not alter how replies are classified.
inline constexpr std::string_view kDeviceLimitWord = "device_limit";

}  // namespace kuvo_client::api_texts
