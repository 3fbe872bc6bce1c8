#pragma once
// The engine's main in tunnel mode: brings the tunnel up, then serves standard-input
// commands, the heap trim timer, the uplink watcher and the instance's own end, and
// leaves through one stop sequence that undoes what the tunnel changed. The bring-up
// and this loop run on the main thread (block_on) and may block there: they run `ip`
// and other helpers and wait for them; the packet path and the flows run on the
// runtime's workers meanwhile.
#include <asio/awaitable.hpp>
#include <string>

namespace kuvoengine {

// 1 when the bring-up failed (its failure line is out), 0 after an orderly stop.
asio::awaitable<int> control_loop(std::string config_path);

}  // namespace kuvoengine
