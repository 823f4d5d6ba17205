#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <limits>

#include "platform/io.h"
#include "protocol/fd_write.h"

namespace vardok {
namespace {

// The turn of the lines of a thread that serves no peer.
constexpr std::uint32_t ownTurn = std::numeric_limits<std::uint32_t>::max();
// The turn the calling thread's lines take at the line lock.
constinit thread_local std::uint32_t lineTurn = ownTurn;

// One lock for every line of the process, console and log alike, held for
// the whole of a line: a pipe keeps only writes of up to 4096 bytes whole,
// and a write may be cut short, so without it long lines of different
// threads interleave.  It is one lock for both streams because they are
// often one pipe or one file (server >out 2>&1), and a log line that
// started inside a console line would end it early and let the peer's
// text after it pass for a line of its own.
//
// While the console keeps up, a line waits for one write(2) of a short
// line at most, far less than a thread takes to go to sleep and be woken,
// so a thread that finds the lock taken and nobody waiting spins a little
// first.  Once the console is slow, threads queue, and the lock goes by
// turns: to the first waiting thread of each turn (each peer user) in a
// round, so that a user's lines wait behind one line of each other user
// that waits, however many connections it floods with.  A thread writes
// its lines one after another, so the lines of one connection keep their
// order; so do those of one user, which queue in the order they came.
//
// Everything is constant-initialised, and the waiters live on their
// threads' stacks: taking the lock allocates nothing.
class LineLock {
 public:
  // Takes the lock for a line of `turn` to `fd`.
  void lock(std::uint32_t turn, int fd) noexcept {
    (void)::pthread_mutex_lock(&mu_);
    for (int spins = 0;;) {
      if (!busy_.load(std::memory_order_relaxed) && ring_ == nullptr && !frozen_) {
        take(fd);
        (void)::pthread_mutex_unlock(&mu_);
        return;
      }
      // Threads that wait already have their turns first.
      if (ring_ != nullptr || frozen_ || spins >= maxSpins) break;
      (void)::pthread_mutex_unlock(&mu_);
      while (busy_.load(std::memory_order_relaxed) && spins < maxSpins) {
        pause();
        ++spins;
      }
      (void)::pthread_mutex_lock(&mu_);
    }
    Waiter me;
    me.turn = turn;
    enqueue(me);
    while (!me.granted) (void)::pthread_cond_wait(&me.woken, &mu_);
    holderFd_ = fd;
    (void)::pthread_mutex_unlock(&mu_);
  }

  void unlock() noexcept {
    (void)::pthread_mutex_lock(&mu_);
    if (ring_ == nullptr || frozen_) {
      busy_.store(false, std::memory_order_relaxed);
      holderFd_ = -1;
    } else {
      Waiter* next = dequeue();
      next->granted = true;
      // Signalled under mu_: the waiter's record lives until it has seen
      // `granted`, which it cannot before mu_ is let go.
      (void)::pthread_cond_signal(&next->woken);
    }
    (void)::pthread_mutex_unlock(&mu_);
  }

  // For the last line of the process: stops every hand-off, so that no
  // thread starts a line from now on, and says whether standard error
  // can be written without waiting for the thread that holds the lock:
  // when nobody holds it, or when the holder writes standard output and
  // standard error is another file.
  // The answer stays the same for every later call: the last lines are
  // written by the one thread that ends the process.
  bool freezeForLastLine() noexcept {
    (void)::pthread_mutex_lock(&mu_);
    if (!frozen_) {
      frozen_ = true;
      const bool busy = busy_.load(std::memory_order_relaxed);
      errorFree_ = !busy || (holderFd_ == STDOUT_FILENO && !sameFile(STDOUT_FILENO, STDERR_FILENO));
      busy_.store(true, std::memory_order_relaxed);
    }
    const bool free = errorFree_;
    (void)::pthread_mutex_unlock(&mu_);
    return free;
  }

 private:
  static constexpr int maxSpins = 200;

  struct Waiter {
    std::uint32_t turn = 0;
    bool granted = false;
    Waiter* nextOfTurn = nullptr;  // the next waiter of the same turn
    // Kept by the first waiter of each turn: the first of the next turn in
    // the ring, and the last of its own.
    Waiter* nextTurn = nullptr;
    Waiter* lastOfTurn = nullptr;
    pthread_cond_t woken = PTHREAD_COND_INITIALIZER;
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { (void)::pthread_cond_destroy(&woken); }
  };

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static bool sameFile(int a, int b) noexcept {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return true;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  void take(int fd) noexcept {
    busy_.store(true, std::memory_order_relaxed);
    holderFd_ = fd;
  }

  // Under mu_.  A waiter of a turn that waits already goes behind its
  // turn's last; one of a new turn has its turn last in the round.
  void enqueue(Waiter& w) noexcept {
    if (ring_ == nullptr) {
      w.nextTurn = &w;
      w.lastOfTurn = &w;
      ring_ = ringLast_ = &w;
      return;
    }
    Waiter* first = ring_;
    do {
      if (first->turn == w.turn) {
        first->lastOfTurn->nextOfTurn = &w;
        first->lastOfTurn = &w;
        return;
      }
      first = first->nextTurn;
    } while (first != ring_);
    w.lastOfTurn = &w;
    w.nextTurn = ring_;
    ringLast_->nextTurn = &w;
    ringLast_ = &w;
  }

  // Under mu_, with a waiter: the first of the turn that is due, and the
  // round moves on to the next turn.
  Waiter* dequeue() noexcept {
    Waiter* w = ring_;
    Waiter* after = w->nextTurn == w ? nullptr : w->nextTurn;
    if (Waiter* same = w->nextOfTurn) {  // its turn stays in the ring, last in the round
      same->lastOfTurn = w->lastOfTurn;
      same->nextTurn = after != nullptr ? after : same;
      if (after != nullptr) ringLast_->nextTurn = same;
      ringLast_ = same;
      ring_ = after != nullptr ? after : same;
    } else if (after != nullptr) {
      ringLast_->nextTurn = after;
      ring_ = after;
    } else {
      ring_ = ringLast_ = nullptr;
    }
    return w;
  }

  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;  // guards all below
  std::atomic<bool> busy_{false};  // a line is being written; also read while spinning
  int holderFd_ = -1;              // the stream the line being written goes to
  bool frozen_ = false;            // the process is ending: nobody gets the lock
  bool errorFree_ = false;         // once frozen: standard error may be written
  Waiter* ring_ = nullptr;         // the first waiter of the turn that is due
  Waiter* ringLast_ = nullptr;     // the first waiter of the turn last in the round
};
constinit LineLock lineLock;

class LineHold {
 public:
  LineHold(int fd) noexcept { lineLock.lock(lineTurn, fd); }
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;
  ~LineHold() { lineLock.unlock(); }
};

// Writes all of `line` to `fd` under the lock.  A closed or full stream,
// or one past its file-size limit, must not stop the program's work: what
// cannot be written is dropped.  Nothing here allocates, so the line of a
// process that has run out of memory gets out too.
void writeLine(int fd, FdKind kind, std::string_view line) noexcept {
  const LineHold hold(fd);
  bool socket = kind == FdKind::socket;
  (void)detail::writeWholeFd(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), socket);
}

}  // namespace

void setConsoleTurn(std::uint32_t turn) noexcept { lineTurn = turn; }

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

bool lastErrorWrite(std::string_view line) noexcept {
  if (!lineLock.freezeForLastLine()) return false;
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
