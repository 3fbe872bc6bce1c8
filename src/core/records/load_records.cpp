/*
 * Loads the two records and hands back a usable value instead of an error. The bytes are read
 * whole and parsed by the record's own reader, and the defaults take over when either step fails.
 * Bytes that were read but did not parse are copied aside first.
 */
#include "src/core/records/load_records.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "src/core/files/write_file_atomic.h"
#include "src/core/log/client_log.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {

namespace {

constexpr std::string_view kRoutingKeptLine =
    "routing.json не разобрался — прежний файл сохранён как routing.json.bad";

// A file that is absent and one that cannot be opened give the same answer, so neither leads to a
// bad copy.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// An older copy is replaced; a failed copy is ignored.
void keep_bad_copy(const std::filesystem::path& path, std::string_view bytes) {
  (void)write_file_atomic(with_extension(path, "json.bad"), bytes);
}

}  // namespace

Account load_account_file() {
  const auto bytes = read_bytes(account_path());
  if (!bytes) return {};
  auto account = read_account(*bytes);
  if (account) return std::move(*account);
  keep_bad_copy(account_path(), *bytes);
  return {};
}

RoutingData load_routing_file() {
  if (const auto bytes = read_bytes(routing_path())) {
    if (auto routing = read_routing(*bytes)) return std::move(*routing);
    // The copy has to come before write_routing_file below, which puts the defaults in place of
    // the file.
    keep_bad_copy(routing_path(), *bytes);
    log_line(kClientPrefix, kRoutingKeptLine);
  }
  const RoutingData routing = default_routing();
  (void)write_routing_file(routing);
  return routing;
}

}  // namespace kuvo_client
