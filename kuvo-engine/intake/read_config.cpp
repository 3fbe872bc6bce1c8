/*
 * Loads the configuration document from disk and turns it into a JSON tree. The bytes pass through
 * read_text_file, which also insists on UTF-8, then through open_envelope if the trimmed text
 * starts with the envelope prefix, and last through the JSON parser. Failures of these steps come
 * back as an IntakeError whose text carries the shown path. Whether the text was sealed is
 * remembered, because it decides how much of a parser message may be repeated.
 */
#include "kuvo-engine/intake/read_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "kuvo-common/envelope/envelope.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/unicode.h"
#include "kuvo-engine/shown_path.h"

namespace kuvoengine {
namespace {

using kuvo_common::IoError;

std::expected<std::string, IoError> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause of the failed read is kept first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kuvo_common::is_valid_utf8(text)) {
    return std::unexpected(
        IoError::with_text(kuvo_common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

// "[json.exception.parse_error.101] parse error at …" → "parse error at …".
std::string reader_message(const nlohmann::json::parse_error& error) {
  std::string_view message = error.what();
  if (message.starts_with("[json.exception.")) {
    const auto end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

// For a decrypted document: where the reader stopped, never the bytes it saw there.
std::string position_message(std::string_view text, std::size_t byte) {
  // The parser's byte count is one-based and includes the byte it stopped at, so byte - 1 bytes
  // lie before it. For "{\n x" with byte 4, seen is 3, the line is 2 and the column is 3 - 2 + 1 =
  // 2. Columns count bytes, not characters.
  const std::size_t seen = std::min(byte > 0 ? byte - 1 : 0, text.size());
  const std::string_view before = text.substr(0, seen);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = seen - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  // The parser reports size + 1 when it runs out of input.
  if (byte > text.size())
    return fmt::format("JSON: unexpected end of input at line {}, column {}", line, column);
  return fmt::format("JSON: syntax error at line {}, column {}", line, column);
}

}  // namespace

std::expected<nlohmann::json, IntakeError> read_config(std::string_view path) {
  const auto fail = [&](std::string_view reason) {
    return std::unexpected(
        IntakeError{IntakeErrorKind::Config, fmt::format("конфиг {}: {}", shown_path(path), reason)});
  };
  auto text = read_text_file(std::string(path));
  if (!text) return fail(text.error().text());

  bool sealed = false;
  // A view into *text: it must not be used once *text is replaced by the opened document.
  const std::string_view trimmed = kuvo_common::trim_unicode_space(*text);
  if (trimmed.size() >= kuvo_common::kEnvelopePrefix.size() &&
      trimmed.starts_with(kuvo_common::kEnvelopePrefix)) {
    auto opened = kuvo_common::open_envelope(trimmed);
    if (!opened) return fail(kConfigCorruptText);
    *text = std::move(*opened);
    sealed = true;
  }

  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(sealed ? position_message(*text, error.byte) : reader_message(error));
  } catch (const nlohmann::json::exception& error) {
    return fail(sealed ? std::string("JSON: unreadable document") : std::string(error.what()));
  }
}

}  // namespace kuvoengine
