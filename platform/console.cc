#include "platform/console.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/io.h"

namespace vardok {
namespace {

// One lock per stream, held for the whole of a line: a pipe keeps only
// writes of up to 4096 bytes whole, and a write may be cut short, so
// without it long lines of different threads interleave.  The locks are
// constant-initialised and taking one allocates nothing.
std::mutex stdoutLock;
std::mutex stderrLock;

// Writes all of `line` to `fd` under `lock`.  A closed or full stream must
// not stop the program's work: what cannot be written is dropped.  Nothing
// here allocates, so the line of a process that has run out of memory
// gets out too.
void writeLine(int fd, FdKind kind, std::mutex& lock, std::string_view line) noexcept {
  std::lock_guard<std::mutex> hold(lock);
  bool socket = kind == FdKind::socket;
  while (!line.empty()) {
    const ssize_t n = socket ? ::send(fd, line.data(), line.size(), MSG_NOSIGNAL)
                             : ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Each stream's kind is learnt once, so that a line costs one write(2) and
// no failed send(2).
void consoleWrite(std::string_view line) noexcept {
  static const FdKind kind = fdKind(STDOUT_FILENO);
  writeLine(STDOUT_FILENO, kind, stdoutLock, line);
}

void errorWrite(std::string_view line) noexcept {
  static const FdKind kind = fdKind(STDERR_FILENO);
  writeLine(STDERR_FILENO, kind, stderrLock, line);
}

bool openStandardStreams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) (void)::close(opened);
    return false;
  }
  return true;
}

}  // namespace vardok
