/*
 * Swaps the running engine's configuration without ending the run. reload_live copies what it
 * needs from the shared state, writes a new document with the run's own secret and port, then
 * takes the engine out of the state while swap_document sends the command over stdin and waits for
 * the report. The engine is put back before the result is judged. An unusable run, a path the
 * command cannot carry or a failed swap leads to bring_up_tunnel, while a bad link or a failed
 * document is reported. The mutex is held for the short hand-overs, not for the exchange.
 */
#include "core/src/engine_run/reload_live.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/src/engine_run/bring_up.h"
#include "core/src/engine_run/engine_start.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/failure_texts.h"
#include "core/src/engine_run/report_failure.h"
#include "core/src/generator/engine_config.h"
#include "core/src/links/share_link.h"
#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_service.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {
namespace {

constexpr std::chrono::seconds kReloadLimit{20};
constexpr std::string_view kReloadKind = "reload";
constexpr std::string_view kStoppedKind = "stopped";
constexpr std::string_view kResolverGone = "закреплённый резолвер пропал из системы — ищем заново";
constexpr std::string_view kAlreadyStopped = "движок уже остановлен";
constexpr std::string_view kCommandRefused = "движок не принял команду";
constexpr std::string_view kNoReloadReport = "движок не отчитался о перезагрузке";
constexpr std::string_view kStoppedDuringReload = "движок остановился во время замены конфига";
constexpr std::string_view kSwapped = "конфиг заменён на живом туннеле, разрыва не было";
constexpr std::string_view kSwapFailed = "замена конфига не удалась ({}) — поднимаем туннель заново";
constexpr std::string_view kPathNotWritable = "путь к конфигу не в UTF-8, команда его не передаст";

// What a live reload needs from the running run, read in one look.
struct RunView {
  bool engine = false;
  std::string secret;
  std::uint16_t port = 0;
  std::string resolver;
};

RunView look_at_reload_run(VpnService& vpn) {
  // Copies are taken under the lock, so the slow steps that follow can work without it.
  const std::lock_guard hold(vpn.mutex);
  return {vpn.state.engine.has_value(), vpn.state.secret, vpn.state.port, vpn.state.pinned_resolver};
}

TunnelFailure reload_failure(std::string_view message) {
  return {std::string(kReloadKind), std::string(message)};
}

// The command and the engine's answer to it; the process is the caller's meanwhile.
std::optional<TunnelFailure> swap_document(EngineProcess& engine, const std::string& command,
                                           WaitClock& clock) {
  if (!engine.child || !engine.child->stdin_pipe) return reload_failure(kAlreadyStopped);
  if (!write_whole(engine.child->stdin_pipe, command)) return reload_failure(kCommandRefused);
  const auto report = wait_start_report(engine.lines, kReloadLimit, clock);
  if (!report) return reload_failure(kNoReloadReport);
  // Checked before the ok flag: a report of this kind means failure whatever the flag says.
  if (report->kind == kStoppedKind) return reload_failure(kStoppedDuringReload);
  // The engine's own failure kind is passed on; an empty one becomes "reload".
  if (!report->ok)
    return TunnelFailure{report->kind.empty() ? std::string(kReloadKind) : report->kind, report->error};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reload_command(std::string_view config_path) {
  if (!kuvo_common::is_valid_utf8(config_path)) return std::nullopt;
  const nlohmann::ordered_json command = {{"cmd", "reload"}, {"config", config_path}};
  // An indent of -1 keeps the JSON on one line, so the line feed ends the command.
  return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool write_whole(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
    // An interrupted write took no bytes, so the same rest is sent again.
    if (wrote < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

OrderReply reload_live(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                       const VpnOrder& order) {
  const RunView run = look_at_reload_run(vpn);
  if (!run.engine || run.port == 0 || run.secret.empty()) return bring_up_tunnel(vpn, env, order);
  // Built before the steps with effects, so an unusable path leads to a full bring-up with the old
  // document still untouched.
  const auto path = document_path(*env);
  const auto command = reload_command(path.string());
  if (!command) {
    log_vpn(fmt::format(fmt::runtime(kSwapFailed), kPathNotWritable));
    return bring_up_tunnel(vpn, env, order);
  }
  env->steps.reset_ruled_connections(order.plan);
  std::string resolver = run.resolver;
  if (!resolver.empty() && !env->steps.resolver_still_present(resolver)) {
    log_vpn(kResolverGone);
    resolver = env->steps.find_upstream_resolver();  // for this document only
  }

  auto outbound = parse_share_link(order.link);
  if (!outbound) return report_failure(vpn, "", "", std::move(outbound.error().text));
  env->steps.pre_resolve_link(*outbound);
  // Asked after the lookups, which can take time, and before the document is written, so a
  // superseded order leaves the file and the engine as they were.
  if (vpn.order_waiting()) return OrderSuperseded{};
  if (auto written = generator::build_engine_config(*outbound, order.plan, run.secret, run.port, resolver,
                                                    path, env->data_dir);
      !written) {
    return report_failure(vpn, connect::kGenerationFailed, "", written.error().text());
  }

  std::optional<EngineProcess> engine;
  RunStopFlag flag;
  std::uint64_t generation = 0;
  {
    const std::lock_guard hold(vpn.mutex);
    // std::exchange leaves the optional empty, where a plain move would leave it holding a
    // moved-from engine. Other holders of the mutex then see no engine during the swap, and only
    // one owner handles the process.
    engine = std::exchange(vpn.state.engine, std::nullopt);
  }
  // The crash monitor took it meanwhile: the tunnel is down already.
  if (!engine) return bring_up_tunnel(vpn, env, order);
  // Unlocked: the engine may take its whole 20 s to answer.
  const auto failure = swap_document(*engine, *command, *env->clock);
  {
    // The engine returns to the state on success and failure alike, before stop_run may be called.
    // The flag and the generation are read under the same lock, so they belong together.
    const std::lock_guard hold(vpn.mutex);
    vpn.state.engine = std::move(engine);
    flag = vpn.state.run_stop;
    generation = vpn.state.run_generation;
  }

  if (failure) {
    log_vpn(fmt::format(fmt::runtime(kSwapFailed), failure->message));
    stop_run(vpn, env);
    // Makes the next cleanup_orphans call do its work, since it returns at once while this is
    // false.
    vpn.cleanup_pending = true;
    return bring_up_tunnel(vpn, env, order);
  }
  log_vpn(kSwapped);
  // A second pass, because programs may have opened connections since the first one, while the old
  // document still applied.
  env->steps.reset_ruled_connections(order.plan);
  vpn.events.emit_state(TunnelState::Connected, std::string(kTunnelUp));
  log_vpn(kTunnelUp);
  {
    const std::lock_guard hold(vpn.last_finding_lock);
    vpn.last_finding.reset();
  }
  vpn.withdraw_problem();
  // Started only when the run has a stop flag, and given the generation that was read along with
  // it.
  if (flag) env->steps.start_watchdog(vpn.shared_from_this(), env, flag, generation, order.plan.selected);
  return OrderOk{};
}

}  // namespace kuvocore
