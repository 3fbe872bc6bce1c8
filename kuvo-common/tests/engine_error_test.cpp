/*
 * Pins the texts, kind numbers and system error mapping of EngineError and of the IoError it can
 * carry. The expected strings are compared whole, so a change of wording, prefix or number format
 * fails here.
 */
#include "kuvo-common/engine_error.h"

#include <gtest/gtest.h>
#include <cerrno>

namespace kuvo_common {
namespace {

struct TextCase {
  EngineError error;
  std::string_view text;
};

// Each case goes through both fmt_engine_error and the fmt formatter, which must agree. An "other"
// error has no prefix, and a refusal by rule is a fixed text without detail.
TEST(EngineError, EveryKindHasItsText) {
  const TextCase cases[] = {
      {EngineError::io(IoError::of_kind(IoErrorKind::UnexpectedEof)), "ввод-вывод: unexpected end of file"},
      {EngineError::protocol("varint: не хватает байт"), "протокол: varint: не хватает байт"},
      {EngineError::config("нет выходов"), "конфиг: нет выходов"},
      {EngineError::server("403"), "отказ сервера: 403"},
      {EngineError::refused_by_rule(), "отказано правилом"},
      {EngineError::resolve("example.com"), "имя не разрешилось: example.com"},
      {EngineError::timeout("прямой выход: адрес не отвечает"),
       "вышло время: прямой выход: адрес не отвечает"},
      {EngineError::other("TLS: handshake failed"), "TLS: handshake failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_engine_error(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Pins three positions, 0, 4 and 7: a kind inserted ahead of the last one shifts at least one of
// them.
TEST(EngineError, KindsKeepTheirFixedOrder) {
  EXPECT_EQ(static_cast<int>(EngineError::io(IoError::of_kind(IoErrorKind::Other)).kind()), 0);
  EXPECT_EQ(static_cast<int>(EngineError::refused_by_rule().kind()), 4);
  EXPECT_EQ(static_cast<int>(EngineError::other("x").kind()), 7);
}

TEST(IoError, SystemErrorsCarryTheirNumber) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string_view text;
  };
  // The numbers in the texts are Linux errno values. ENETUNREACH and the unknown 9999 both fall to
  // kind Other, yet keep their own code and text.
  const Case cases[] = {
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, "Connection refused (os error 111)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "Connection timed out (os error 110)"},
      {ENETUNREACH, IoErrorKind::Other, "Network is unreachable (os error 101)"},
      {9999, IoErrorKind::Other, "Unknown error 9999 (os error 9999)"},
  };
  for (const auto& c : cases) {
    const IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(e.text(), c.text);
    // Wrapping adds only the prefix; the system text and its number pass through unchanged.
    EXPECT_EQ(fmt_engine_error(EngineError::io(e)), "ввод-вывод: " + std::string(c.text));
  }
}

TEST(IoError, BlockedByNodeIsRecognisedByTypeNotText) {
  const IoError blocked = IoError::blocked_by_node();
  EXPECT_TRUE(blocked.is_blocked_by_node());
  EXPECT_EQ(blocked.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(blocked.text(), "адрес в списке блокировки ноды");
  // Same kind and same text as the real one, but built by with_text, so it must not be taken for a
  // block by the node.
  const IoError same_text =
      IoError::with_text(IoErrorKind::PermissionDenied, "адрес в списке блокировки ноды");
  EXPECT_FALSE(same_text.is_blocked_by_node());
  // The mark has to survive wrapping, so that code holding only an EngineError can still find it
  // through io_error().
  const EngineError wrapped = EngineError::io(blocked);
  ASSERT_NE(wrapped.io_error(), nullptr);
  EXPECT_TRUE(wrapped.io_error()->is_blocked_by_node());
}

}  // namespace
}  // namespace kuvo_common
