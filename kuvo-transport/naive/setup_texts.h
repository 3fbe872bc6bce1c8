#pragma once
// The naive set-up's error texts.
namespace kuvo_transport::naive {

inline constexpr char kBackoffText[] = "naive: нода только что не отвечала — пауза перед повтором";
inline constexpr char kSetupLimitText[] = "naive: нода не отвечает";
inline constexpr char kNaiveNotProtectedText[] = "naive: сокет не выведен из туннеля";
inline constexpr char kConnectLimitText[] = "naive: нода не отвечает на соединение";
inline constexpr char kTlsStallText[] = "naive: нода замолчала посреди рукопожатия TLS";
inline constexpr char kNoH2Text[] = "naive: нода не согласилась на HTTP/2";
inline constexpr char kH2StallText[] = "naive: нода замолчала посреди рукопожатия HTTP/2";
// A cdn outbound whose client was built without a way to open the channel.
inline constexpr char kCdnMissingText[] = "naive: канал через CDN не поддерживается этой сборкой";
inline constexpr char kH2FailedPrefix[] = "naive: HTTP/2 не поднялся: ";

}  // namespace kuvo_transport::naive
