#pragma once
// Why a persisted file could not be read. The texts are for tests and diagnostics;
// callers only learn that the file is unreadable and fall back to the defaults.
#include <string>

namespace kuvo_client {

struct RecordError {
  std::string message;
};

}  // namespace kuvo_client
