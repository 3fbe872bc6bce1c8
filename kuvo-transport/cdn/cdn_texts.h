/*
 * Gathers the channel's fixed messages, from record sealing through the pump to the edge
 * connection, together with the log target that its loggers share. Patterns containing {} are
 * formatted at run time with a single argument, so adding or removing a placeholder here means
 * changing the call that fills it. The remaining texts are used whole.
 */
#pragma once
// The cdn channel's error and log texts, byte for byte as people and tests see them.
#include <string_view>

namespace kuvo_transport::cdn {

// The uploader and the edge connection both build their logger from this target, so changing it
// moves the log lines of both.
inline constexpr std::string_view kLogTarget = "kuvo_transport::cdn::client";

// Records.
inline constexpr std::string_view kTextHmac = "cdn: HMAC: {}";
inline constexpr std::string_view kTextCipherNotMade = "cdn: шифр не создан: {}";
inline constexpr std::string_view kTextSealFailed = "cdn: не зашифровали: {}";
inline constexpr std::string_view kTextBadPublicKey = "cdn: негодный открытый ключ";
inline constexpr std::string_view kTextUnreadable = "cdn: запись не читается";
inline constexpr std::string_view kTextCipherChanged = "cdn: сменился шифр посреди сессии";
inline constexpr std::string_view kTextEpochNotReady = "cdn: эпоха 1 ещё не заведена";
inline constexpr std::string_view kTextUnknownEpoch = "cdn: неизвестная эпоха";
inline constexpr std::string_view kTextBadSignature = "cdn: подпись записи не сошлась";
inline constexpr std::string_view kTextShorterThanHeader = "cdn: запись короче заголовка";
inline constexpr std::string_view kTextDataBeyondRecord = "cdn: длина данных больше записи";
inline constexpr std::string_view kTextTooLong = "cdn: запись длиннее предела";

// Session and pump.
inline constexpr std::string_view kTextNotAcknowledged = "cdn: клиент не подтверждает записи";
inline constexpr std::string_view kTextTooManyOutOfOrder = "cdn: слишком много записей не по порядку";
inline constexpr std::string_view kTextPumpStopped = "cdn: насос остановлен: {}";

// The HTTP side.
inline constexpr std::string_view kTextUploadRefused = "cdn: запись вверх отвергнута: HTTP {}";
// Logged once per upload that sees the refusal, so several uploads in flight can each write it.
inline constexpr std::string_view kTextPostClosed = "cdn: POST закрыт — отдаём вверх заголовками";
inline constexpr std::string_view kTextUploadLost = "cdn: запись вверх не ушла — канал считаем мёртвым";
inline constexpr std::string_view kTextEdgeNotUp = "cdn: соединение с CDN не поднялось: {}";
inline constexpr std::string_view kTextLongResponseEnded = "cdn: долгий ответ закончился: {}";
inline constexpr std::string_view kTextSessionLost = "cdn: сессия на ноде потеряна";
inline constexpr std::string_view kTextNoStream = "cdn: CDN не отдал поток (HTTP {})";
inline constexpr char kTextBodySilent[] = "cdn: долгий ответ замолчал";

// The edge connection.
inline constexpr std::string_view kTextEdgeClosed = "cdn: соединение с CDN закрыто: {}";
// Replaces the direct dialer's own wording for the same failure; connect_cdn_edge recognises that
// failure by its detail text.
inline constexpr std::string_view kTextNotProtected = "cdn: сокет не выведен из туннеля";
// Handed to EngineError::timeout as it is, like the TLS text below.
inline constexpr char kTextConnectSilent[] = "cdn: CDN не отвечает на соединение";
inline constexpr char kTextTlsSilent[] = "cdn: CDN замолчал посреди рукопожатия TLS";
inline constexpr std::string_view kTextNoH2 = "cdn: CDN не согласился на HTTP/2";
// Covers both a failed HTTP/2 handshake and one that ran out of time; the argument tells them
// apart.
inline constexpr std::string_view kTextH2Failed = "cdn: HTTP/2 не поднялся: {}";
inline constexpr std::string_view kTextRequestNotBuilt = "cdn: запрос не собрался: {}";
inline constexpr std::string_view kTextConnectionBusy = "cdn: соединение занято: {}";
// Despite the word GET, the edge sender also uses this when a POST upload cannot be sent.
inline constexpr std::string_view kTextGetNotSent = "cdn: GET не ушёл: {}";
inline constexpr std::string_view kTextNoResponse = "cdn: нет ответа на GET: {}";

}  // namespace kuvo_transport::cdn
