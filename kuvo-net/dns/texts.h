/*
 * Keeps the wording of DNS errors and log lines in one place, apart from the code that raises
 * them. Constants ending in Fmt hold {} placeholders that are filled in order, so their number and
 * order must agree with the arguments at the call; the others are complete texts. The word after a
 * constant names the kind of error it belongs to. Tests compare some of these strings in full, so
 * a change of wording is a change of behaviour.
 */
#pragma once
// The fixed texts of the engine's DNS: errors and log lines, byte for byte.
#include "kuvo-common/log.h"

namespace kuvo_net::dns {

inline constexpr kuvo_common::Logger kResolverLog{"kuvo_net::dns"};
inline constexpr kuvo_common::Logger kTransportLog{"kuvo_net::dns::transport"};

}  // namespace kuvo_net::dns

namespace kuvo_net::dns::text {

// Codec errors (Protocol).
inline constexpr const char kMessageTooShort[] = "DNS: сообщение короче заголовка";
inline constexpr const char kNoQuestion[] = "DNS: в запросе нет вопроса";
inline constexpr const char kQuestionTruncated[] = "DNS: обрезанный вопрос";
inline constexpr const char kNameTruncated[] = "DNS: имя обрезано";
inline constexpr const char kPointerTruncated[] = "DNS: обрезанный указатель";
inline constexpr const char kCompressionLoop[] = "DNS: зацикленное сжатие имени";
inline constexpr const char kLabelPastEnd[] = "DNS: метка за границей сообщения";
inline constexpr const char kNameTooLong[] = "DNS: имя длиннее допустимого";
inline constexpr const char kAnswerTooShort[] = "DNS: ответ короче заголовка";

// Shared by both exchanges.
inline constexpr const char kQueryTooShort[] = "DNS: запрос короче заголовка";             // Protocol
// DNS over TCP puts a two-byte length before each message, so 65535 bytes is the most one can
// carry.
inline constexpr const char kQueryTooLongForTcp[] = "DNS: запрос длиннее 64 КБ";           // Protocol
inline constexpr const char kTcpAnswerTooShort[] = "DNS: по TCP пришло меньше заголовка";  // Protocol
inline constexpr const char kTcpForeignAnswer[] = "DNS: по TCP пришёл чужой ответ";        // Protocol

// Network exchange.
inline constexpr const char kNoNetworkResolver[] = "нет ни одного местного резолвера";  // Resolve
inline constexpr const char kOwnQueryLooped[] =
    "петля DNS: свой же запрос вернулся через туннель";                                    // Resolve
inline constexpr const char kResolversFailed[] = "резолверы не ответили";                  // Resolve
inline constexpr const char kNetworkTimeout[] = "DNS: местный резолвер молчит";            // Timeout
inline constexpr const char kNetworkTcpTimeout[] = "DNS: местный резолвер молчит по TCP";  // Timeout
// Adjacent literals are joined without a separator, so the space that ends the first piece is
// needed between the words.
inline constexpr const char kLoopWarning[] =
    "DNS: свой запрос к резолверу сети вернулся через туннель — петля, отбрасываю (сокет не выведен из "
    "туннеля: нет физического интерфейса или чужой фильтр)";
inline constexpr const char kServerFailedFmt[] = "DNS: резолвер не ответил: {}";
inline constexpr const char kAskingFallbackFmt[] = "DNS: резолверы сети молчат, спрашиваю запасной {}";
// The placeholder takes the number of failure lines left out during the second, so a burst is
// summed up in one line.
inline constexpr const char kFailureStormFmt[] =
    "DNS: за секунду пропущено ещё {} строк о сбоях резолверов (шторм запросов?)";
inline constexpr const char kServerTcpFailedFmt[] = "DNS: {} по TCP: {}";

// Remote exchange.
inline constexpr const char kSessionNotOpened[] = "сессия к резолверу не открылась";        // Resolve
inline constexpr const char kSessionClosed[] = "сессия к резолверу закрылась";              // Resolve
inline constexpr const char kRemoteTimeout[] = "DNS: удалённый резолвер молчит";            // Timeout
inline constexpr const char kRemoteTcpTimeout[] = "DNS: удалённый резолвер молчит по TCP";  // Timeout
inline constexpr const char kSessionBrokeFmt[] = "DNS: сессия оборвалась ({}): {}";
inline constexpr const char kRemoteTcpFailedFmt[] = "DNS: удалённый резолвер по TCP: {}";
inline constexpr const char kReaderEndedFmt[] = "DNS: чтение из туннеля кончилось: {}";

// Resolver.
inline constexpr const char kNoRemoteResolver[] = "удалённый резолвер не настроен";  // Resolve
// The placeholder is the host, as in "nx.example: адресов не вернулось".
inline constexpr const char kNoAddressesFmt[] = "{}: адресов не вернулось";          // Resolve
inline constexpr const char kFakeAnswerFmt[] = "DNS {} → подставной {} (пойдёт через ноду)";
// Takes the name, then the whole error text with its own prefix.
inline constexpr const char kNoRemoteFallbackFmt[] =
    "DNS: {}: резолвера через туннель нет ({}), спрашиваем местный";
inline constexpr const char kUpstreamFailedFmt[] = "DNS: {}: не ответил резолвер {}: {}";
inline constexpr const char kAnsweredFmt[] = "DNS {} ({}) → {}";

}  // namespace kuvo_net::dns::text
