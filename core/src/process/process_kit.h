#pragma once
// The shared process kit (kuvo-common/process) under the service's own names: the
// service's code speaks of a Child, an Fd or a spawn as its own.
#include "kuvo-common/process/child.h"
#include "kuvo-common/process/fd.h"
#include "kuvo-common/process/line_reader.h"
#include "kuvo-common/process/poll_clock.h"
#include "kuvo-common/process/spawn.h"

namespace kuvocore {

using kuvo_common::Child;
using kuvo_common::ExitStatus;
using kuvo_common::Fd;
using kuvo_common::kill_and_wait;
using kuvo_common::LineReader;
using kuvo_common::make_pipe;
using kuvo_common::Pipe;
using kuvo_common::PollClock;
using kuvo_common::spawn;
using kuvo_common::SpawnRequest;
using kuvo_common::Stdio;
using kuvo_common::SystemPollClock;
using kuvo_common::wait_for_exit;

}  // namespace kuvocore
