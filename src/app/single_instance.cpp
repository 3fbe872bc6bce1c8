/*
 * Finds out through a non-blocking flock whether a client already runs, and leaves a marker file
 * when one does. Both paths hang on runtime_dir, so two starts notice each other only if their
 * environments lead to the same folder.
 */
#include "src/app/single_instance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/core/files/write_all.h"

namespace kuvo_client {

std::filesystem::path runtime_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) return runtime;
  if (const char* tmp = std::getenv("TMPDIR")) return tmp;
  return "/tmp";
}

std::filesystem::path lock_path() { return runtime_dir() / "kuvo-connect.lock"; }
std::filesystem::path show_marker_path() { return runtime_dir() / "kuvo-connect.show"; }

InstanceLock take_instance_lock() {
  InstanceLock lock;
  kuvo_common::Fd fd(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return lock;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) return lock;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal only means trying again. EWOULDBLOCK alone proves another holder; other errors
    // return Unlocked.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      write_show_marker();
      lock.outcome = InstanceOutcome::Another;
    }
    return lock;
  }
  lock.outcome = InstanceOutcome::Locked;
  // The descriptor is handed over only with the lock held; on the earlier returns it closes with
  // this scope.
  lock.fd = std::move(fd);
  return lock;
}

void write_show_marker() {
  kuvo_common::Fd fd(
      ::open(show_marker_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) (void)write_all(fd.get(), "1");
}

}  // namespace kuvo_client
