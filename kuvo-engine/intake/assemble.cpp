/*
 * Prepares the shared build context, sets the process-wide socket hook and then moves the built
 * parts into one Instance. The first overload only reads the resolvers and passes on to the
 * second. The context is shared between the build and the finished instance, so both see the same
 * resolvers, executor and process lookup.
 */
#include "kuvo-engine/intake/assemble.h"

#include "kuvo-common/socket_protector.h"
#include "kuvo-core/build/build.h"
#include "kuvo-engine/intake/system_resolvers.h"

namespace kuvoengine {

std::expected<std::shared_ptr<const kuvo_core::Instance>, IntakeError> assemble_instance(
    const kuvo_core::config::Config& config, const std::optional<kuvo_tun::Uplink>& uplink,
    const std::filesystem::path& resolv_conf, asio::any_io_executor executor) {
  return assemble_instance(config, uplink, read_system_resolvers(resolv_conf), std::move(executor));
}

std::expected<std::shared_ptr<const kuvo_core::Instance>, IntakeError> assemble_instance(
    const kuvo_core::config::Config& config, const std::optional<kuvo_tun::Uplink>& uplink,
    std::vector<kuvo_common::SocketAddr> system_resolvers, asio::any_io_executor executor) {
  auto context = std::make_shared<kuvo_core::BuildContext>();
  context->network_resolvers = std::move(system_resolvers);
  context->executor = std::move(executor);
  // One per instance, with an empty cache; flows ask it only when a rule needs it.
  context->process_lookup = std::make_shared<kuvo_net::ProcessLookup>();

  // Before the build: the build's own sockets already go through the new hook.
  if (uplink) {
    kuvo_common::install_socket_protector(kuvo_tun::UplinkBinder(*uplink));
  } else {
    // A binder left by an earlier call has to be cleared here, or new sockets would still go
    // through the old uplink's hook.
    kuvo_common::install_socket_protector(std::nullopt);
  }

  // The configuration is copied into shared ownership, so the build does not depend on the
  // caller's object staying alive.
  auto parts = kuvo_core::build_instance(std::make_shared<const kuvo_core::config::Config>(config), context);
  if (!parts)
    return std::unexpected(
        IntakeError{IntakeErrorKind::Create, kuvo_common::fmt_engine_error(parts.error())});

  auto instance = std::make_shared<kuvo_core::Instance>();
  instance->outbounds = std::move(parts->outbounds);
  instance->context = std::move(context);
  instance->router = std::move(parts->router);
  instance->sniffing = parts->sniffing;
  // Asked through the instance, since parts->router has already been moved from.
  instance->process_lookup = instance->router->needs_process();
  instance->dns = std::move(parts->dns);
  return instance;
}

}  // namespace kuvoengine
