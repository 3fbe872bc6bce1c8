// A stand-in for an engine left running by an earlier service. The service finds such
// engines by their executable, so this must be a program of its own (a script would
// show its interpreter in /proc). With "--restore" it appends one JSON line to the file
// in KUVO_FAKE_RECORD and ends. With one other argument (a document, as the service
// starts its engine) and KUVO_ORPHAN_PLAYS naming the fake engine's script, it becomes
// that script, so that the same file serves as the leftover and as the new engine.
// Otherwise it waits to be killed (at most ten minutes, so that nothing outlives a test
// that died first).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--restore") == 0) {
    const char* record = std::getenv("KUVO_FAKE_RECORD");
    if (record == nullptr) return 0;
    const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    const std::string line = "{\"event\":\"restore\",\"pid\":" + std::to_string(::getpid()) + "}\n";
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return whole ? 0 : 1;
  }
  const char* plays = std::getenv("KUVO_ORPHAN_PLAYS");
  if (argc == 2 && plays != nullptr) {
    char python[] = "/usr/bin/python3";
    char* const args[] = {python, const_cast<char*>(plays), argv[1], nullptr};
    ::execv(python, args);
    return 127;
  }
  constexpr unsigned kLingerSeconds = 600;
  ::sleep(kLingerSeconds);
  return 0;
}
