/*
 * Turns an EngineError into text by joining a prefix chosen by kind with the detail taken from the
 * payload variant.
 */
#include "kuvo-common/engine_error.h"

namespace kuvo_common {

namespace {
constexpr std::string_view kind_prefix(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::Io: return "ввод-вывод: ";
    case EngineErrorKind::Protocol: return "протокол: ";
    case EngineErrorKind::Config: return "конфиг: ";
    case EngineErrorKind::Server: return "отказ сервера: ";
    // This kind carries no payload text, so the prefix is the whole message and ends without a
    // separator.
    case EngineErrorKind::RefusedByRule: return "отказано правилом";
    case EngineErrorKind::Resolve: return "имя не разрешилось: ";
    case EngineErrorKind::Timeout: return "вышло время: ";
    case EngineErrorKind::Other: return "";
  }
  return "";
}
}  // namespace

// For a string payload the view points into this error, so it must not be used after the error is
// changed or destroyed.
std::string_view EngineError::detail() const {
  struct Visitor {
    std::string_view operator()(std::monostate) const { return {}; }
    std::string_view operator()(const IoError& e) const { return e.text(); }
    std::string_view operator()(const std::string& s) const { return s; }
    std::string_view operator()(StaticText t) const { return t.view(); }
  };
  return std::visit(Visitor{}, payload_);
}

std::string fmt_engine_error(const EngineError& error) {
  std::string out(kind_prefix(error.kind()));
  out += error.detail();
  return out;
}

}  // namespace kuvo_common
