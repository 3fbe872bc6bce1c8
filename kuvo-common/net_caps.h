#pragma once
// The network capabilities (CAP_NET_ADMIN, CAP_NET_RAW) that the engine and the service
// hand to the children that need them. Capabilities belong to threads: a thread gets
// its sets from the thread that made it, and only the ambient set survives an exec of
// a program without file capabilities.
namespace kuvo_common {

inline constexpr int kCapNetAdmin = 12;
inline constexpr int kCapNetRaw = 13;

enum class CapsInherit { NotHeld, Refused, Done };

// When the calling thread holds both in its permitted set, adds them to its
// inheritable set (the ambient set takes only inheritable ones).
CapsInherit make_net_caps_inheritable();

// Raises both into the calling thread's ambient set. False when either could not be
// raised (not held or not inheritable).
bool raise_ambient_net_caps();

// Empties the calling thread's ambient set.
void clear_ambient_caps();

}  // namespace kuvo_common
