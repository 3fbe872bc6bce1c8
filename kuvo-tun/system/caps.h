#pragma once
// Passing the engine's network capabilities on to the helper programs it runs.
namespace kuvo_tun {

// When this process holds CAP_NET_ADMIN and CAP_NET_RAW in its permitted set, makes
// them inheritable and then raises them into the ambient set, so that children keep
// them across exec. Never fails the caller; what goes wrong is logged at debug.
void inherit_net_caps();

}  // namespace kuvo_tun
