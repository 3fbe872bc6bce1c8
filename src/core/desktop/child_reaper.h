#pragma once
// Programs the client starts and never waits for itself (clipboard tools, the browser
// opener): each is waited for on a short-lived thread so that none is left a zombie.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kuvo_client {

enum class ChildInput {
  Inherit,  // the client's standard streams
  Pipe,     // standard input from a pipe, standard output and error discarded
};

struct StartedChild {
  pid_t pid = -1;
  int stdin_fd = -1;  // the pipe's write end with ChildInput::Pipe, else -1
};

// Starts `program` (looked up on PATH) with `args`; the error is the errno of the failure.
std::expected<StartedChild, int> start_child(const std::string& program, const std::vector<std::string>& args,
                                             ChildInput input);

// Waits for the child on a new thread with a small stack and drops its status; when no
// thread can be started the child is left unwaited.
void reap_child(pid_t pid);

}  // namespace kuvo_client
