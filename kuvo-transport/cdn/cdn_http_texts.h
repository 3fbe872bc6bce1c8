/*
 * Constant message strings for uploads, long downloads and the edge connection, with no logic of
 * their own. A text with {} is a format pattern that takes one argument; the others are complete
 * as they stand.
 */
#pragma once
// The HTTP side's texts, byte for byte as people and tests see them.
#include <string_view>

namespace kuvo_transport::cdn {

// Takes the numeric status: 503 gives a text that ends in "HTTP 503".
inline constexpr std::string_view kTextUploadRefused = "cdn: запись вверх отвергнута: HTTP {}";
inline constexpr std::string_view kTextPostClosed = "cdn: POST закрыт — отдаём вверх заголовками";
inline constexpr std::string_view kTextUploadLost = "cdn: запись вверх не ушла — канал считаем мёртвым";
// The argument is the reason the connection failed, so the prefix stays the same whatever went
// wrong.
inline constexpr std::string_view kTextEdgeNotUp = "cdn: соединение с CDN не поднялось: {}";
inline constexpr std::string_view kTextLongResponseEnded = "cdn: долгий ответ закончился: {}";
inline constexpr std::string_view kTextSessionLost = "cdn: сессия на ноде потеряна";
inline constexpr std::string_view kTextNoStream = "cdn: CDN не отдал поток (HTTP {})";
// A char array, unlike its neighbours: it decays to a null-terminated const char*, which a
// string_view does not promise.
inline constexpr char kTextBodySilent[] = "cdn: долгий ответ замолчал";

// The edge connection.
inline constexpr std::string_view kTextEdgeClosed = "cdn: соединение с CDN закрыто: {}";
inline constexpr std::string_view kTextAddressNotResolved = "cdn: адрес CDN не разрешён";
inline constexpr std::string_view kTextNotProtected = "cdn: сокет не выведен из туннеля";
// Also a char array, as is the TLS text below, so either can go where a C string is wanted.
inline constexpr char kTextConnectSilent[] = "cdn: CDN не отвечает на соединение";
inline constexpr char kTextTlsSilent[] = "cdn: CDN замолчал посреди рукопожатия TLS";
inline constexpr std::string_view kTextNoH2 = "cdn: CDN не согласился на HTTP/2";
inline constexpr std::string_view kTextH2Failed = "cdn: HTTP/2 не поднялся: {}";
inline constexpr std::string_view kTextRequestNotBuilt = "cdn: запрос не собрался: {}";
inline constexpr std::string_view kTextConnectionBusy = "cdn: соединение занято: {}";
inline constexpr std::string_view kTextGetNotSent = "cdn: GET не ушёл: {}";
inline constexpr std::string_view kTextNoResponse = "cdn: нет ответа на GET: {}";

}  // namespace kuvo_transport::cdn
