#include "kuvo-engine/tunnel/start_tunnel.h"

#include <asio/this_coro.hpp>
#include <utility>

#include "kuvo-core/config/config.h"
#include "kuvo-engine/resolve/node_file.h"
#include "kuvo-engine/resolve/node_names.h"
#include "kuvo-engine/resolve/read_config.h"
#include "kuvo-engine/tunnel/stage_timer.h"

// GCC 12 at -O2 mistakes the frame release of an asio coroutine for a mismatched
// delete when the frame outgrows asio's recycling allocator; the pairing is asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kuvoengine {
namespace {

constexpr std::string_view kNoBringUp = "эта сборка пока не умеет поднимать туннель";

StartFailure failure_of(IntakeError error) {
  const ReportKind kind = error.kind == IntakeErrorKind::Config ? ReportKind::Config : ReportKind::Create;
  return {kind, std::move(error.text)};
}

}  // namespace

asio::awaitable<std::expected<DocumentStage, StartFailure>> read_document_stage(std::string path,
                                                                                StageTimer& timer,
                                                                                AddressLookup lookup) {
  auto tree = read_config(path);
  if (!tree) co_return std::unexpected(failure_of(std::move(tree.error())));

  DocumentStage stage;
  stage.node_names = node_host_names(*tree);
  // Started even for an empty list, so that the later wait looks the same.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  stage.resolution = start_node_resolution(executor, stage.node_names, std::move(lookup));

  auto typed = kuvo_core::config::parse_config(*tree);
  if (!typed) co_return std::unexpected(StartFailure{ReportKind::Config, std::move(typed.error().text)});
  stage.settings = {typed->tun_mtu, typed->tun_address, typed->tun_prefix};
  stage.interface_name = std::string(kDefaultInterfaceName);
  for (const auto& inbound : typed->config.inbounds) {
    if (inbound.type != "tun") continue;
    if (inbound.interface_name) stage.interface_name = *inbound.interface_name;
    stage.auto_route = inbound.auto_route;
    break;
  }
  const auto& cache_file = typed->config.experimental.cache_file;
  if (cache_file.enabled && cache_file.path) stage.node_file = node_file_path(*cache_file.path);
  stage.tree = std::move(*tree);
  timer.mark("разбор конфига");
  co_return stage;
}

asio::awaitable<std::expected<NodeAddressMap, StartFailure>> settle_node_stage(
    DocumentStage& stage, StageTimer& timer, kuvo_common::runtime::Clock& clock) {
  auto settling = settle_node_addresses(stage.resolution, stage.node_names, stage.node_file, clock);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(failure_of(std::move(settled.error())));
  timer.mark("имена нод");
  co_return std::move(*settled);
}

asio::awaitable<std::expected<void, StartFailure>> start_tunnel(std::string path,
                                                                kuvo_common::runtime::Clock& clock) {
  StageTimer timer(clock);
  auto reading = read_document_stage(std::move(path), timer);
  auto document = co_await std::move(reading);
  if (!document) co_return std::unexpected(std::move(document.error()));
  // The next steps go here, in this order: create the interface (stage "интерфейс"),
  // then settle_node_stage while the lookup has had the interface's time to answer,
  // then pin the addresses and type the tree again. Until the interface can be made,
  // say so the way a failed start says it, so that the service shows a reason.
  co_return std::unexpected(StartFailure{ReportKind::Start, std::string(kNoBringUp)});
}

}  // namespace kuvoengine
