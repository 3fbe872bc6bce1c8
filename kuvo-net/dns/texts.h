#pragma once
// The fixed texts of the engine's DNS: errors and log lines, byte for byte.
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

}  // namespace kuvo_net::dns::text
