#pragma once
// The last step of the intake: the socket protector for this start, then the instance
// build, wrapped into the shared Instance.
#include <asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kuvo-core/config/config.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-engine/intake/intake_error.h"
#include "kuvo-tun/system/bypass.h"

namespace kuvoengine {

// Reads the system's resolvers, makes the process lookup, replaces the process-wide
// socket protector (a hook bound to `uplink`, or none), then builds. The protector
// stays replaced when the build fails. A failure is of kind "create" with the build
// error's text. The node clients run their connections on `executor`; a document with
// a naive outbound needs one.
std::expected<std::shared_ptr<const kuvo_core::Instance>, IntakeError> assemble_instance(
    const kuvo_core::config::Config& config, const std::optional<kuvo_tun::Uplink>& uplink,
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf", asio::any_io_executor executor = {});

// The same with the system's resolvers already read: the bring-up reads them before it
// hands the system's DNS to the tunnel, which would otherwise name the tunnel itself.
std::expected<std::shared_ptr<const kuvo_core::Instance>, IntakeError> assemble_instance(
    const kuvo_core::config::Config& config, const std::optional<kuvo_tun::Uplink>& uplink,
    std::vector<kuvo_common::SocketAddr> system_resolvers, asio::any_io_executor executor = {});

}  // namespace kuvoengine
