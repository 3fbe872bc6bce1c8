/*
 * Turns one connection's inputs into the sealed configuration file: build the tree, print it, seal
 * it, replace the old file.
 */
#include "core/src/generator/engine_config.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/src/files/atomic_write.h"
#include "core/src/generator/document.h"
#include "kuvo-common/envelope/envelope.h"

namespace kuvocore::generator {

namespace {
constexpr mode_t kOwnerOnly = 0600;
}

std::string document_text(const nlohmann::json& document) {
  // Indent -1 prints everything on one line. Without the replace handler, dump would throw on
  // invalid UTF-8.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, kuvo_common::IoError> build_engine_config(const nlohmann::json& outbound,
                                                              const RoutePlan& plan, std::string_view secret,
                                                              std::uint16_t port, std::string_view resolver,
                                                              const std::filesystem::path& config_path,
                                                              const std::filesystem::path& data_dir) {
  // The views in `run` borrow the caller's text, which outlives this call. The log level is read
  // anew each time.
  const RunValues run{secret,      port,     resolver,
                      config_path, data_dir, engine_log_level(std::getenv("KUVO_ENGINE_LOG"))};
  // Sealing comes before writing, so the temporary file holds only the sealed form as well.
  const std::string sealed = kuvo_common::seal_envelope(document_text(engine_document(outbound, plan, run)));
  // The writer creates missing folders before it writes anything.
  return write_atomically(config_path, sealed, kOwnerOnly);
}

}  // namespace kuvocore::generator
