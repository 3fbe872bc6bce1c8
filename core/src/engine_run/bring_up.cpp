/*
 * Takes a connect order from share link to running engine. It ends the old run, clears what the
 * watchdog left, reads the link, writes the engine document and starts the engine on it. The
 * secret, port and resolver made on the way go both into the document and into EngineStart, so the
 * two must be given the same values. A newer order ends the work with OrderSuperseded; other
 * failures go out through report_failure.
 */
#include "core/src/engine_run/bring_up.h"

#include <fmt/format.h>

#include "core/src/engine_run/counters_access.h"
#include "core/src/engine_run/engine_start.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/failure_texts.h"
#include "core/src/engine_run/local_proxy.h"
#include "core/src/engine_run/orphan_cleanup.h"
#include "core/src/engine_run/report_failure.h"
#include "core/src/generator/engine_config.h"
#include "core/src/links/share_link.h"
#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {
namespace {

constexpr std::string_view kPreparing = "⏳ Подготовка сетевой среды [движок]...";
constexpr std::string_view kSystemProxy =
    "включён системный прокси {} — приложения пойдут через него, а не через туннель";

// A new attempt starts from a clean slate of the watchdog's findings.
std::uint64_t begin_attempt(VpnService& vpn) {
  const std::uint64_t attempt = ++vpn.attempt_counter;
  vpn.tunnel_confirmed = false;
  vpn.restart_requested = false;
  {
    // A finding left from the previous attempt would otherwise be shown by the watchdog as the
    // reason for a new dead tunnel.
    const std::lock_guard hold(vpn.last_finding_lock);
    vpn.last_finding.reset();
  }
  vpn.withdraw_problem();
  return attempt;
}

// The engine start, and one more after a clean-up when the failure may pass.
StartOutcome start_with_retry(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                              const EngineStart& start) {
  StartOutcome outcome = start_engine(vpn, env, start);
  const auto* failure = std::get_if<TunnelFailure>(&outcome);
  // The first outcome stands if the start did not fail, if the failure is not worth a retry, or if
  // a newer order waits. The last is tested here so that the clean-up and second start do not
  // delay that order.
  if (!failure || !connect::start_worth_retry(failure->kind, failure->message) || vpn.order_waiting())
    return outcome;
  log_vpn(connect::retry_line(failure->message));
  vpn.cleanup_pending = true;
  cleanup_orphans(vpn, *env);
  return start_engine(vpn, env, start);
}

}  // namespace

std::filesystem::path document_path(const RunEnvironment& env) { return env.data_dir / kDocumentName; }

OrderReply bring_up_tunnel(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                           const VpnOrder& order) {
  vpn.events.emit_state(TunnelState::Connecting, std::string(kPreparing));
  log_vpn(kPreparing);
  env->steps.reset_ruled_connections(order.plan);
  // Comes before begin_attempt: if the flags were cleared first, the old run's watchdog could set
  // them again.
  stop_run(vpn, env);
  const std::uint64_t attempt = begin_attempt(vpn);
  cleanup_orphans(vpn, *env);
  if (vpn.order_waiting()) return OrderSuperseded{};

  auto outbound = parse_share_link(order.link);
  if (!outbound) return report_failure(vpn, "", "", std::move(outbound.error().text));
  env->steps.pre_resolve_link(*outbound);
  if (vpn.order_waiting()) return OrderSuperseded{};
  // shared_from_this needs the service to be owned by a shared_ptr and throws otherwise. The
  // attempt number goes along with the diagnostics, and a null outbound is passed as an empty
  // object.
  env->steps.run_diagnostics(vpn.shared_from_this(), attempt,
                             outbound->is_null() ? nlohmann::json::object() : *outbound);

  // The environment may bring its own random source and, below, its own port choice; the system's
  // are used when it does not.
  auto secret = env->random_source ? counters_secret(env->random_source) : counters_secret();
  if (!secret) return report_failure(vpn, "", "", connect::random_source_failure(secret.error()));
  const std::uint16_t port = env->choose_control_port ? env->choose_control_port() : choose_control_port();
  std::string resolver = env->steps.choose_pinned_resolver();
  const auto path = document_path(*env);
  // Takes the secret and resolver before they are moved into EngineStart; moved earlier, the
  // document would get emptied strings.
  if (auto written =
          generator::build_engine_config(*outbound, order.plan, *secret, port, resolver, path, env->data_dir);
      !written) {
    return report_failure(vpn, connect::kGenerationFailed, "", written.error().text());
  }

  const EngineStart start{.config_path = path.string(),
                          .secret = std::move(*secret),
                          .port = port,
                          .plan = order.plan,
                          .resolver = std::move(resolver)};
  StartOutcome outcome = start_with_retry(vpn, env, start);
  if (std::holds_alternative<OrderSuperseded>(outcome)) return OrderSuperseded{};
  if (auto* failure = std::get_if<TunnelFailure>(&outcome))
    return report_failure(vpn, "", std::move(failure->kind), std::move(failure->message));
  // Only a notice in the log: a system proxy does not turn a successful start into a failure.
  if (const auto proxy = connect::find_local_proxy())
    log_vpn(fmt::format(fmt::runtime(kSystemProxy), *proxy));
  return OrderOk{};
}

}  // namespace kuvocore
