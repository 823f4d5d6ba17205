#include "platform/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/io.h"
#include "protocol/fd_write.h"

namespace vardok {
namespace {

// One lock for every line of the process, console and log alike, held for
// the whole of a line: a pipe keeps only writes of up to 4096 bytes whole,
// and a write may be cut short, so without it long lines of different
// threads interleave.  It is one lock for both streams because they are
// often one pipe or one file (server >out 2>&1), and a log line that
// started inside a console line would end it early and let the peer's
// text after it pass for a line of its own.  The lock is
// constant-initialised and taking it allocates nothing.
//
// It is held for one write(2) of a short line, far less than a thread
// takes to go to sleep and be woken, so a thread that finds it taken
// spins a little first (glibc's adaptive kind) before it sleeps.
class LineLock {
 public:
  void lock() noexcept { (void)::pthread_mutex_lock(&mu_); }
  void unlock() noexcept { (void)::pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
constinit LineLock lineLock;

// Writes all of `line` to `fd` under the lock.  A closed or full stream,
// or one past its file-size limit, must not stop the program's work: what
// cannot be written is dropped.  Nothing here allocates, so the line of a
// process that has run out of memory gets out too.
void writeLine(int fd, FdKind kind, std::string_view line) noexcept {
  std::lock_guard<LineLock> hold(lineLock);
  bool socket = kind == FdKind::socket;
  (void)detail::writeWholeFd(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), socket);
}

}  // namespace

// Each stream's kind is learnt once, so that a line costs one write(2) and
// no failed send(2).
void consoleWrite(std::string_view line) noexcept {
  static const FdKind kind = fdKind(STDOUT_FILENO);
  writeLine(STDOUT_FILENO, kind, line);
}

void errorWrite(std::string_view line) noexcept {
  static const FdKind kind = fdKind(STDERR_FILENO);
  writeLine(STDERR_FILENO, kind, line);
}

const char* ignoreWriteSignals() noexcept {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return "SIGPIPE";
  if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return "SIGXFSZ";
  return nullptr;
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
