#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
// spins a little first before it sleeps (FutexLock).
constinit FutexLock lineLock;
// The stream that the line being written goes to, -1 for none; set and
// cleared under the lock, read by the last line without it.
constinit std::atomic<int> writing{-1};
// Set by the last line of the process: no line is written after it.
constinit std::atomic<bool> ending{false};
// Whether a last line has taken the lock, for good: the ones after it, of
// the same ending, need not take it again.
constinit std::atomic<bool> lastHoldsLock{false};

// The turn of the calling thread's lines (setConsoleTurn), none for a
// thread that serves no peer.
constinit thread_local ConsoleTurn* lineTurn = nullptr;

// Writes all of `line` to `fd` under the lock, and first under the gate
// of the calling thread's turn.  A closed or full stream, or one past its
// file-size limit, must not stop the program's work: what cannot be
// written is dropped.  Nothing here allocates, so the line of a process
// that has run out of memory gets out too.
void writeLine(int fd, FdKind kind, std::string_view line) noexcept {
  ConsoleTurn* turn = lineTurn;
  if (turn != nullptr) turn->enter();
  {
    std::lock_guard<FutexLock> hold(lineLock);
    if (!ending.load(std::memory_order_acquire)) {
      writing.store(fd, std::memory_order_relaxed);
      bool socket = kind == FdKind::socket;
      (void)detail::writeWholeFd(
          fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), socket);
      writing.store(-1, std::memory_order_relaxed);
    }
  }
  if (turn != nullptr) turn->leave();
}

bool sameFile(int a, int b) noexcept {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return true;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void ConsoleTurn::enter() noexcept { gate_.lock(); }
void ConsoleTurn::leave() noexcept { gate_.unlock(); }

void setConsoleTurn(ConsoleTurn* turn) noexcept { lineTurn = turn; }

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

namespace {

// Whether the last line may write to standard error: it is free when the
// lock is, or when the line that holds it goes to standard output and
// standard error is another file.  The lock, once taken here, is never let
// go; a thread that takes it later writes nothing.  A holder in neither
// state is writing a log line or is between its write and its unlock, and
// lets go at once unless standard error itself is not read: it is looked
// at again for a few milliseconds, so that a stop at that moment keeps its
// line and a stalled log still cannot hold the stop.
bool lastMayWrite() noexcept {
  if (lastHoldsLock.load(std::memory_order_relaxed)) return true;
  const bool apart = !sameFile(STDOUT_FILENO, STDERR_FILENO);
  timespec start{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (lineLock.try_lock()) {
      lastHoldsLock.store(true, std::memory_order_relaxed);
      return true;
    }
    if (apart && writing.load(std::memory_order_relaxed) == STDOUT_FILENO) return true;
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waitedNs =
        (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
    if (waitedNs > 5'000'000) return false;
    (void)::sched_yield();
  }
}

}  // namespace

bool lastErrorWrite(std::string_view line) noexcept {
  ending.store(true, std::memory_order_release);
  if (!lastMayWrite()) return false;
  // One call that cannot wait: a socket (the journal's stream) is sent to
  // without waiting; a pipe or a terminal is written only when it has
  // room; a file always has.
  const ssize_t sent = ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<std::size_t>(sent) == line.size();
  if (errno != ENOTSOCK) return false;
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  return ::write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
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
