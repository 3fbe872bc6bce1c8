#pragma once
// The two threads that read a running engine's output pipes.
#include "core/src/process/process_kit.h"
#include "core/src/vpn/line_channel.h"

namespace kuvocore {

// Status lines: a node's refusal code goes to the restriction hook and is logged; every
// other line is forwarded as read. Ends with the pipe or when nobody receives any more.
void read_engine_stdout(Fd pipe, LineSender lines);

// The engine's log, each line stamped into the service log as "[engine] …".
void relay_engine_log(Fd pipe);

}  // namespace kuvocore
