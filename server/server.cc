#include "server/server.h"

#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/random_hex.h"
#include "protocol/codec.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"
#include "server/connection.h"
#include "server/limits.h"

namespace vardok {
namespace {

// Connection threads are many and shallow; a small stack keeps thousands
// of idle connections cheap.  Sanitizers need far deeper frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t connectionStack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t connectionStack = std::size_t{1} << 20;
#else
constexpr std::size_t connectionStack = std::size_t{64} << 10;
#endif
#else
constexpr std::size_t connectionStack = std::size_t{64} << 10;
#endif

// How failure texts name the listening socket: "read unix <path>: ...".
std::string socketName() { return std::string("unix ") + sockPath; }

// Room for every console line and every reply of the usual exchange (the
// longest line is 51 bytes, the largest reply 44), so that neither grows.
// No reply is larger: only a request's line grows, and that of a message
// larger than the read-ahead is charged to the budget.
constexpr std::size_t lineRoom = 64;
constexpr std::size_t wireRoom = 64;

// The most that the console line of a message of `size` bytes read into
// `m` can take.  A string shows at most its first 256 bytes, each escaped
// in at most four, and its length behind them; a stat shows four such
// strings and its numbers; the data at most a short text; every other byte
// (a field's number, a walk name's length) takes at most eight (the
// field's name and its number in decimal).  So no peer makes the server
// hold more for a line than the line can be.
constexpr std::size_t stringShown = 256;
constexpr std::size_t stringLineBytes = 4 * stringShown + 32;
constexpr std::size_t statLineBytes = 4 * stringLineBytes + 256;

std::size_t lineBound(std::size_t size, const Message& m) {
  std::size_t stringBytes = 0;
  std::size_t stringLines = 0;
  const auto add = [&](const std::string& s) {
    stringBytes += s.size();
    stringLines += std::min(s.size(), stringShown) * 4 + 32;
  };
  for (const std::string* s : {&m.version, &m.ename, &m.uname, &m.aname, &m.name}) add(*s);
  for (const std::string& w : m.wname) add(w);
  const std::size_t statLine = m.stat.empty() ? 0 : std::min(8 * m.stat.size(), statLineBytes);
  const std::size_t rest = size - std::min(size, stringBytes + m.data.size() + m.stat.size());
  return stringLines + statLine + 8 * rest + 512;
}

// Makes room in `line` for the line of a large message, charged first.
bool roomForLine(std::string& line, BudgetCharge& charge, std::size_t size, const Message& m) {
  const std::size_t bound = lineBound(size, m);
  if (bound <= line.capacity()) return true;
  if (!charge.reserve(bound)) return false;
  line.reserve(bound);
  return true;
}

constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds lastAcceptPause{1000};

// Compares over the whole stored length whatever the written bytes are, so
// the time taken does not tell where they first differ.
bool sameSecret(std::span<const std::uint8_t> stored, const Bytes& written) {
  unsigned diff = stored.size() == written.size() ? 0u : 1u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::uint8_t w = i < written.size() ? written[i] : 0;
    diff |= static_cast<unsigned>(stored[i] ^ w);
  }
  return diff == 0;
}

// An accepted connection, its peer's address as accept(2) gave it, and
// its place among its user's.
struct Accepted {
  UniqueFd fd;
  PeerAddress peer;
  PeerSlot slot;
};

// Sleeps while `word` holds `expected`, at most `timeout`.  False only on a
// failure that waiting again would not mend; a wake-up, an interruption, a
// changed word and the end of the time are all true, for the caller to
// look again.
bool waitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((timeout - secs).count());
  // The word is a lone 32-bit atomic: its address is that of its value.
  if (::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                &ts, nullptr, 0) == 0)
    return true;
  const int err = errno;
  return err == EAGAIN || err == EINTR || err == ETIMEDOUT;
}

// Wakes the one thread sleeping on `word`, if any.  The word may be gone by
// now, its thread having seen it change: waking an address that nobody
// sleeps on does nothing, and futex users take spurious wake-ups.
void wakeOne(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
}

// Threads whose connection has ended, each waiting a while for the
// accept loop to hand it the next one: starting and ending a thread is
// most of what a short connection costs the system.  At most `maxIdle`
// wait, each for at most `idleTime`, so that a burst leaves no lasting
// crowd of threads behind.  A waiting thread holds its stack and nothing
// of the connection it served.
//
// A hand-off takes the list's lock once and wakes its thread with one
// system call after letting go of the lock, so that the woken thread
// never waits for the lock that its waker holds.
class IdleThreads {
 public:
  static constexpr std::size_t maxIdle = 64;
  static constexpr std::chrono::seconds idleTime{5};

  // Hands `conn` to the thread that began waiting last, whose stack and
  // heap cache are the likeliest still warm.  False when none waits;
  // `conn` then stays with the caller.
  bool handOff(Accepted& conn) {
    Waiter* w = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ == 0) return false;
      w = waiting_[--count_];
      w->conn = std::move(conn);
    }
    // Off the list, the waiter waits for this store before it leaves, so
    // that it is made while the waiter is still there.
    w->handed.store(1, std::memory_order_release);
    wakeOne(w->handed);
    return true;
  }

  // Before the calling thread waits in accept4 on the listener itself:
  // true, and counted, while the connections served and the threads
  // waiting in accept4 stay within the cap, so that whatever each of them
  // accepts can be served at once, as the accept loop's waitForRoom
  // ensures for its own.  `idleToo` bounds them by `maxIdle`, for threads
  // that would otherwise wait here.
  bool enterAccept(Peers& peers, bool idleToo) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idleToo && (!acceptAllowed_ || accepting_ >= maxIdle)) return false;
    if (peers.held() + accepting_ >= peers.capacity()) return false;
    ++accepting_;
    if (idleToo) ++idleAccepting_;
    return true;
  }
  // Once the thread's accept4 has returned and what it accepted is
  // admitted, or refused.
  void leaveAccept(bool idleToo) {
    std::lock_guard<std::mutex> lock(mu_);
    --accepting_;
    if (idleToo && --idleAccepting_ == 0) noneAccepting_.notify_one();
  }
  // For the accept loop: returns once no connection thread waits in
  // accept4.  The kernel hands connections to those waiting there in turn,
  // and the loop, which starts a thread for each one it gets, would
  // otherwise keep adding threads while enough of them wait.
  void awaitNoneAccepting() {
    std::unique_lock<std::mutex> lock(mu_);
    noneAccepting_.wait(lock, [this] { return idleAccepting_ == 0; });
  }
  // Threads may wait in accept4 only where the listener's wait ends after
  // `idleTime`, so that a burst leaves no lasting crowd of threads.
  void allowAccept() {
    std::lock_guard<std::mutex> lock(mu_);
    acceptAllowed_ = true;
  }

  // The next connection for the calling thread, or none once `idleTime`
  // has passed or `maxIdle` threads already wait.
  Accepted next() {
    Waiter me;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Those waiting in accept4 count too: at most `maxIdle` in all.
      if (count_ + std::min(accepting_, maxIdle) >= waiting_.size()) return Accepted();
      waiting_[count_++] = &me;
    }
    const auto deadline = std::chrono::steady_clock::now() + idleTime;
    bool listed = true;  // as far as this thread knows
    while (me.handed.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (listed && (left <= left.zero() || !waitWhile(me.handed, 0, left))) {
        std::lock_guard<std::mutex> lock(mu_);
        auto end = waiting_.begin() + static_cast<std::ptrdiff_t>(count_);
        auto mine = std::find(waiting_.begin(), end, &me);
        if (mine != end) {  // not handed anything: taken out before it goes
          std::copy(mine + 1, end, mine);
          --count_;
          return Accepted();
        }
        listed = false;  // a hand-off has begun: its store follows at once
      } else if (!listed) {
        std::this_thread::yield();
      }
    }
    return std::move(me.conn);
  }

 private:
  struct Waiter {
    std::atomic<std::uint32_t> handed{0};  // 1 once `conn` is set
    Accepted conn;                         // set by handOff
  };
  std::mutex mu_;
  std::array<Waiter*, maxIdle> waiting_{};  // in the order they began to wait
  std::size_t count_ = 0;
  std::size_t accepting_ = 0;      // threads between enterAccept and leaveAccept
  std::size_t idleAccepting_ = 0;  // of them, connection threads
  std::condition_variable noneAccepting_;
  bool acceptAllowed_ = false;
};

struct ConnectionStart {
  Server* server = nullptr;
  IdleThreads* idle = nullptr;
  int listener = -1;
  Accepted conn;
};

// What a peer can make the kernel hold for its connection, charged to the
// server's memory: the replies it does not read wait in the send buffer,
// which by default may take net.core.wmem_default (208 KiB) for a few bytes
// each.  The replies of this server are small, so a few KiB let one that
// is read promptly never wait, and one that does not read blocks its own
// connection only.  (What the peer sends waits in the buffer of the peer's
// own socket and is charged to it.)  The kernel doubles the figure for its
// bookkeeping: 8 KiB.
constexpr int sendBufferBytes = 4096;

// The reply to a peer past its user's share, before its connection is
// closed: the tag of the Tversion that every client sends first, so that
// the peer finds it where it waits for that reply.
const Bytes& shareRefusal() {
  static const Bytes wire = [] {
    Result<Bytes, CodecError> b =
        encodeMessage(errorResp(NOTAG, "too many connections of this user, try again later"));
    return b ? b.value() : Bytes();
  }();
  return wire;
}

// Bounds what the kernel holds for an accepted connection and admits it
// under its user's share; one past the share is told why, without waiting,
// for the caller to close.
std::optional<PeerSlot> admitAccepted(Server& server, int fd) {
  // A socket that keeps the default buffer still works: the cap then
  // counts less than it may cost, as it did before.
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
  std::optional<PeerSlot> slot = server.peers().admit(peerUid(fd));
  if (!slot) {
    const Bytes& refusal = shareRefusal();
    // A fresh socket's buffer takes the few bytes at once; a peer that has
    // gone already needs no answer.
    (void)::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return slot;
}

// Counts the calling thread among those in accept4 for as long as it lives.
class InAccept {
 public:
  InAccept(IdleThreads& idle, bool idleToo) : idle_(&idle), idleToo_(idleToo) {}
  InAccept(const InAccept&) = delete;
  InAccept& operator=(const InAccept&) = delete;
  ~InAccept() { done(); }
  void done() {
    if (idle_ != nullptr) std::exchange(idle_, nullptr)->leaveAccept(idleToo_);
  }

 private:
  IdleThreads* idle_;
  bool idleToo_;
};

// A connection thread whose connection has ended accepts the next one
// itself: the kernel wakes one of the threads waiting in accept4 for each
// new connection, so that a crowd of short connections does not wait for
// the accept loop to take each one and wake a thread for it.  Admission is
// as in the accept loop.  False when no more threads may wait there; else
// true, with `conn` the connection accepted, or none once nothing came
// within the listener's timeout or the call failed (the accept loop, also
// waiting there, meets that failure too and reports it).
bool acceptHere(Server& server, IdleThreads& idle, int listener, Accepted& conn) {
  bool tried = false;
  while (idle.enterAccept(server.peers(), true)) {
    tried = true;
    InAccept counted(idle, true);
    try {
      PeerAddress peer;
      peer.len = sizeof peer.addr;
      UniqueFd fd(
          ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len, SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EINTR) continue;
        return true;
      }
      std::optional<PeerSlot> slot = admitAccepted(server, fd.get());
      if (!slot) continue;  // past its user's share: told so, and closed at once
      conn.fd = std::move(fd);
      conn.peer = peer;
      conn.slot = std::move(*slot);
      return true;
    } catch (const std::bad_alloc&) {
      logFixedLine("accept: out of memory");
      return true;
    }
  }
  return tried;
}

// Serves the connection it was started for, then each one handed to it
// while it waits idle, one after the other.
void* runConnection(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  Server& server = *start->server;
  IdleThreads& idle = *start->idle;
  const int listener = start->listener;
  Accepted conn = std::move(start->conn);
  start.reset();
  while (conn.fd.valid()) {
    server.handle(std::move(conn.fd), std::move(conn.slot), conn.peer);
    conn = Accepted();
    if (!acceptHere(server, idle, listener, conn)) conn = idle.next();
  }
  return nullptr;
}

// The attributes of a connection thread: a small stack, detached.  The
// name of the call that failed, or null.
const char* connectionAttributes(pthread_attr_t& attr, std::size_t stack, int& rc) {
  rc = ::pthread_attr_init(&attr);
  if (rc != 0) return "pthread_attr_init";
  rc = ::pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) return nullptr;
  ::pthread_attr_destroy(&attr);
  return "pthread_attr_setstacksize";
}

// Whether a thread can be started now: one that ends at once, for a cap
// that a thread which could not start has lowered.
bool threadStarts() {
  pthread_attr_t attr;
  int rc = 0;
  if (connectionAttributes(attr, PTHREAD_STACK_MIN, rc) != nullptr) return false;
  pthread_t thread;
  rc = ::pthread_create(
      &thread, &attr, [](void*) -> void* { return nullptr; }, nullptr);
  ::pthread_attr_destroy(&attr);
  return rc == 0;
}

// Once a thread has started while the cap was lowered, the cap comes back:
// to the one worked out at start, or to what the tasks left now leave
// beside the connections served, where that is less.
void capComesBack(Server& server) {
  Peers& peers = server.peers();
  if (!peers.lowered()) return;
  const std::size_t cap = capAfterShortage(peers.ceiling(), peers.held());
  if (std::optional<std::size_t> back = peers.comeBack(cap)) {
    const std::string_view limit = *back == peers.ceiling() ? server.capLimit() : "tasks";
    logAt(LogPriority::notice, capLine({*back, limit}) + " again: threads start");
  }
}

// Starts a detached thread with a small stack that serves `conn`, and takes
// it over.  When no thread can be started, `conn` stays with the caller, to
// be tried again.
bool startConnection(Server& server, IdleThreads& idle, int listener, Accepted& conn) {
  // Made before `conn` moves in: if there is no memory for it, the
  // connection stays with the caller.
  auto start = std::make_unique<ConnectionStart>();
  start->server = &server;
  start->idle = &idle;
  start->listener = listener;
  start->conn = std::move(conn);
  pthread_attr_t attr;
  int rc = 0;
  if (const char* failed = connectionAttributes(attr, connectionStack, rc)) {
    // Not a shortage of tasks: tried again after the pause, the cap as it is.
    conn = std::move(start->conn);
    logLine("accept: " + Error::system(failed, rc).text());
    return false;
  }
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, runConnection, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) {
    (void)start.release();  // owned by the new thread from here on
    capComesBack(server);
    return true;
  }
  conn = std::move(start->conn);
  logLine("accept: " + Error::system("pthread_create", rc).text());
  // A limit that could not be read binds here: the cap, and the shares
  // with it, follow the connections served now, `conn` not among them,
  // until a thread starts again.
  if (std::optional<std::size_t> lowered = server.peers().lowerToHeld(1))
    logAt(LogPriority::refusal, capLine({*lowered, "tasks"}) + " until threads start again");
  return false;
}

// While the cap is lowered, whether a thread starts is tried this often,
// whatever else happens, and then the accept loop looks again.
constexpr std::chrono::milliseconds recoveryPause{250};

// When the accept loop tries next whether threads start again.
struct CapRecovery {
  std::chrono::steady_clock::time_point next{};

  // Waits for room under the cap; false when the loop is to look again
  // first.  While the cap is lowered and no connection ends, a thread is
  // tried every recoveryPause: a shortage of tasks costs only its moment.
  bool waitForRoom(Server& server) {
    Peers& peers = server.peers();
    if (!peers.lowered()) {
      peers.waitForRoom();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      next = now + recoveryPause;
      if (threadStarts()) capComesBack(server);
    }
    return peers.waitForRoom(recoveryPause);
  }
};

// `idle`: the listener's timeout ended the wait in accept4 with nothing.
enum class Step { served, refused, again, idle, failed };

// Accepts a connection unless one is still `waiting` for its thread, once
// fewer than the cap are served, and hands it to an idle thread or starts
// one for it.  One past its user's share is closed at once.
Step acceptOne(Server& server, IdleThreads& idle, int listener, Accepted& waiting,
               CapRecovery& recovery) {
  if (!waiting.fd.valid()) {
    if (!recovery.waitForRoom(server)) return Step::again;
    idle.awaitNoneAccepting();
    // The room left may be held by connection threads that began to wait
    // in accept4 since: looked at again, the waits above then block until
    // one of them leaves or a connection ends.
    if (!idle.enterAccept(server.peers(), false)) return Step::again;
    InAccept counted(idle, false);
    // The peer's address comes with the connection, which saves asking
    // for it again.
    PeerAddress peer;
    peer.len = sizeof peer.addr;
    UniqueFd fd(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len, SOCK_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      // EAGAIN: the listener's timeout, meant for the threads that wait there.
      if (err == EAGAIN || err == EWOULDBLOCK) return Step::idle;
      if (err == EINTR) return Step::again;
      logLine("accept: " + Error::system("accept " + socketName(), err).text());
      return Step::failed;
    }
    std::optional<PeerSlot> slot = admitAccepted(server, fd.get());
    counted.done();
    if (!slot) return Step::refused;
    waiting.fd = std::move(fd);
    waiting.peer = peer;
    waiting.slot = std::move(*slot);
  }
  if (idle.handOff(waiting)) return Step::served;
  return startConnection(server, idle, listener, waiting) ? Step::served : Step::failed;
}

// Sleeps until a connection waits at the listener.  The listener's
// timeout ends every wait in accept4 after the idle time, the loop's own
// too, so that connection threads leave when none comes; the loop waits
// here instead once one of its waits has so ended, with no timeout, so
// that an idle server does not wake.  A poll that fails leaves the next
// wait to accept4, which ends after the idle time: nothing spins.
void awaitConnection(int listener) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return firstAcceptPause;
  return std::min(pause * 2, lastAcceptPause);
}

}  // namespace

Server::Server(ConsoleSink sink, ServerLimits limits)
    : console_(sink ? std::move(sink) : ConsoleSink(consoleWrite)),
      budget_(limits.memoryBudget),
      peers_(limits.connections),
      capLimit_(limits.capLimit) {}

namespace {

// Serialises the trims of the heap.  One trim covers the whole heap, so
// threads that end together gain nothing by trimming at once; and when
// another allocator serves malloc (a sanitizer's, or one preloaded by the
// operator), the C library's own heap is set up by its first trim, which
// two threads must not enter together: that crashes the process.
std::mutex trimming;
// A trim asked for since the trimming thread last began one.
std::atomic<bool> trimWanted{false};

// Hands the heap's free pages back to the system: what a connection held
// past its fixed amount was freed into its thread's part of the heap,
// where other threads would not reuse it.  A thread that finds another
// trimming leaves its wish with it and goes on at once, so that a crowd of
// ending connections never queues here.
void trimHeap() {
  trimWanted.store(true, std::memory_order_release);
  for (;;) {
    std::unique_lock<std::mutex> one(trimming, std::try_to_lock);
    if (!one.owns_lock()) return;  // the one that holds it trims once more
    while (trimWanted.exchange(false, std::memory_order_acq_rel)) (void)::malloc_trim(0);
    one.unlock();
    // A wish left between the last look and the unlock has nobody else.
    if (!trimWanted.load(std::memory_order_acquire)) return;
  }
}

}  // namespace

void Server::handle(UniqueFd conn) {
  bool trimDue = false;
  try {
    // A connection that was not admitted still answers to its user.
    serve(conn.get(), &peers_.user(peerUid(conn.get())), nullptr, trimDue);
  } catch (const std::bad_alloc&) {
    logFixedLine("connection closed: out of memory");
    trimDue = true;
  }
  conn.reset();
  if (trimDue) trimHeap();
}

void Server::handle(UniqueFd conn, PeerSlot slot, const PeerAddress& peer) {
  bool trimDue = false;
  try {
    PeerUser* user = slot.user() != nullptr ? slot.user() : &peers_.user(peerUid(conn.get()));
    serve(conn.get(), user, &peer, trimDue);
  } catch (const std::bad_alloc&) {
    // What the connection held is freed by now; the line itself needs no
    // memory, so it is written even when none is left.
    logFixedLine("connection closed: out of memory");
    trimDue = true;
  }
  // The user's share first: a peer that sees its connection closed and
  // connects again finds it given back.  The room under the cap only once
  // the descriptor is closed, so that the next accept has one.  Handing
  // the memory back to the system comes last: neither waits for it.
  slot.leaveShare();
  conn.reset();
  slot.reset();
  if (trimDue) trimHeap();
}

namespace {

// Reads a connection's requests.  One larger than the read-ahead is
// charged to the budget, and so is the room for its console line; both go
// once it has been answered, so that an idle connection holds only its
// fixed room.  Those of the usual exchange fit that room and cost the
// budget nothing.
class RequestReader {
 public:
  RequestReader(Stream& stream, MemoryBudget& budget)
      : in_(stream, true, &budget), lineCharge_(budget) {}

  Status read(Message& req, std::string& line) {
    Status got = in_.read(req);
    if (got && in_.recordCharge() != 0 && !roomForLine(line, lineCharge_, in_.recordCharge(), req))
      return Error::overBudget();
    return got;
  }

  // Overwrites what the read-ahead holds of the request last read.
  void wipeLast() noexcept { in_.wipeLast(); }

  // After the reply to `req`: lets a charged message and its line go, and
  // says whether there was one.
  bool letGo(Message& req, std::string& line) {
    if (in_.recordCharge() == 0) return false;
    in_.release(req);
    std::string().swap(line);
    line.reserve(lineRoom);
    lineCharge_.reset();
    return true;
  }

 private:
  MessageReader in_;
  BudgetCharge lineCharge_;
};

// The calling thread's console lines take `turn` while this lives.
class ConsoleTurnScope {
 public:
  explicit ConsoleTurnScope(ConsoleTurn& turn) { setConsoleTurn(&turn); }
  ConsoleTurnScope(const ConsoleTurnScope&) = delete;
  ConsoleTurnScope& operator=(const ConsoleTurnScope&) = delete;
  ~ConsoleTurnScope() { setConsoleTurn(nullptr); }
};

void logReadFailure(const Error& e) {
  if (e.isOverBudget()) {
    logFixedLine("connection closed: memory budget", LogPriority::refusal);
  } else if (!e.isEndOfStream()) {
    logLine("read: " + e.text());
  }
}

}  // namespace

void Server::serve(int conn, PeerUser* user, const PeerAddress* peer, bool& trimDue) {
  // While the console is slow, this connection's lines wait their user's
  // turn, behind one line of each other user that waits.
  const ConsoleTurnScope turn(user->consoleTurn());
  // All of these live on the connection thread's stack and are reused for
  // every message, so that a message costs no allocation of its own: the
  // read-ahead, the request and the reply records, the console line and
  // the reply's bytes.  The line and the reply start with room for those
  // of the usual exchange, so that they do not grow in steps, each step
  // leaving a freed piece in this thread's own cache of the heap.
  std::string line;
  line.reserve(lineRoom);
  Bytes wire;
  wire.reserve(wireRoom);
  line.assign("New connection from ")
      .append(peer != nullptr ? peerText(*peer) : peerText(conn))
      .append("\n");
  console(line);
  Connection c(*this, maxFidTableBytes, user);
  FdStream stream(conn, socketName());
  RequestReader in(stream, budget_);
  Message req;
  Message resp;
  // Whatever these still hold of a secret or a token, on every way out.
  const WipeOnExit wipeRequest(req.data);
  const WipeOnExit wipeReply(resp.data);
  const WipeOnExit wipeWire(wire);
  for (;;) {
    Status got = in.read(req, line);
    if (!got) return logReadFailure(got.error());
    const DataText requestData = c.requestText(req);
    printMessage(line, "← ", req, requestData);
    c.answer(req, resp);
    if (requestData == DataText::hidden) {  // it carried a secret, which is answered now
      wipe(req.data);
      in.wipeLast();
    }
    const DataText replyData = c.replyText(req);
    printMessage(line, "→ ", resp, replyData);
    Status sent = writeMessage(stream, resp, wire);
    if (replyData == DataText::hidden) {  // it carried the token
      wipe(resp.data);
      wipe(wire);
    }
    if (!sent) {
      logLine("write: " + sent.error().text());
      return;
    }
    if (in.letGo(req, line) || c.wasCharged()) trimDue = true;
  }
}

void Server::printMessage(std::string& line, std::string_view mark, const Message& m,
                          DataText data) const {
  line.clear();
  line.append(mark);
  appendMessageText(line, m, data);
  line += '\n';
  console(line);
}

// A secret or token that could not be locked still works; it may reach
// swap.  A peer can make the server store again and again (every empty
// first write makes a new token), so the line is not written for each.
void Server::reportRefusedLock(const LockedBytes& newSecret, const LockedBytes& newToken) {
  constexpr std::chrono::minutes quiet{1};
  const int err = newSecret.lockError() != 0 ? newSecret.lockError() : newToken.lockError();
  if (err == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (lockReported && now - *lockReported < quiet) return;
  lockReported = now;
  const char* what = newSecret.lockError() == 0  ? "the token is"
                     : newToken.lockError() == 0 ? "the secret is"
                                                 : "the secret and the token are";
  logAt(LogPriority::refusal, "secret store: " + Error::system("mlock", err).text() + "; " + what +
                                  " kept unlocked, it may be swapped out");
}

void Server::handleAuthWrite(std::uint16_t tag, AuthFid& af, const Bytes& clientSecret,
                             Message& r) {
  std::lock_guard<std::mutex> lock(mu);
  const bool first = secret.empty();
  if (!first && !sameSecret(secret.bytes(), clientSecret)) {
    console("✗ Secret mismatch!\n");
    return errorResp(r, tag, "authentication failed");
  }
  // Everything that needs memory is made before anything changes, so that
  // running out of it leaves the store and the fid as they were: never a
  // secret without its token.
  reply(r, Rwrite, tag);
  r.count = static_cast<std::uint32_t>(clientSecret.size());
  if (first) {
    // The kept secret and token get locked pages of their own; every other
    // copy is wiped once it is let go, the replaced ones included.
    LockedBytes newSecret = LockedBytes::copyOf(clientSecret);
    std::string made = randomToken();
    WipeOnExit wipeMade(made);
    LockedBytes newToken = LockedBytes::copyOf(made);
    std::string fidToken = made;
    reportRefusedLock(newSecret, newToken);
    secret.swap(newSecret);
    token.swap(newToken);
    wipe(af.token);
    af.token.swap(fidToken);
  } else {
    // Copied into the fid's own storage, kept from an earlier token, so a
    // verification allocates nothing; a copy that fails leaves it as it was.
    af.token.assign(token.text());
  }
  af.authenticated = true;
  console(first ? "✓ Secret established (first connection)\n"
                : "✓ Secret verified (reconnection)\n");
}

std::string randomToken() { return randomHex(); }

std::string peerText(int conn) {
  PeerAddress peer;
  peer.len = sizeof peer.addr;
  // A peer whose name cannot be had is shown like one that bound none.
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len) != 0) return "@";
  return peerText(peer);
}

std::string peerText(const PeerAddress& peer) {
  const sockaddr_un& addr = peer.addr;
  const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
  if (peer.len <= pathOffset) return "@";
  std::string_view name(addr.sun_path,
                        std::min<std::size_t>(peer.len - pathOffset, sizeof addr.sun_path));
  std::string out;
  if (name.front() == '\0') {  // an abstract name: "@" and the name after it
    out = "@";
    name.remove_prefix(1);
  }
  // The peer chose these bytes: they reach the console escaped.
  appendEscaped(out, name.substr(0, name.find('\0')));
  return out;
}

namespace {

// Whether a server listens on the socket file at `addr`: it takes a
// connection, or its listen queue is full.  Nobody listening there (the
// file of a server that has ended) is no answer.  The probe connection is
// closed at once, so a live server sees one connection that sends nothing.
Result<bool, std::string> serverAnswers(const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return Error::system("socket", errno).text();
  int rc = 0;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EAGAIN;
}

}  // namespace

Result<UniqueFd, std::string> listenUnix(const std::string& path) {
  const std::string where = "listen unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return where + "bind: " + errnoText(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A live server keeps its path: taking it over would leave that server
  // running where no client can reach it.
  Result<bool, std::string> answers = serverAnswers(addr);
  if (!answers) return where + answers.error();
  if (answers.value()) return where + "another server is listening at the path; it is left alone";
  // A socket left by an earlier run; none is the normal case.  One that
  // stays (another user's in the sticky /tmp) fails here with its reason,
  // which the bind after it would only give as "address in use".
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return where + Error::system("unlink", err).text();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return where + Error::system("socket", errno).text();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return where + Error::system("bind", errno).text();
  if (::listen(fd.get(), SOMAXCONN) != 0) return where + Error::system("listen", errno).text();
  return fd;
}

void acceptForever(Server& server, int listener) {
  std::chrono::milliseconds pause{0};
  Accepted waiting;  // accepted, its thread not started yet
  CapRecovery recovery;
  // Never destroyed, as this function never returns: the threads that wait
  // in it may outlive everything else, even a call to exit().
  IdleThreads idle;
  // Connection threads wait in accept4 themselves only where that wait
  // ends after the idle time; elsewhere they wait for the loop's hand-off.
  timeval idleWait{};
  idleWait.tv_sec = IdleThreads::idleTime.count();
  if (::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &idleWait, sizeof idleWait) == 0)
    idle.allowAccept();
  bool quiet = true;  // no connection since the start, or since a wait's timeout
  for (;;) {
    if (quiet) awaitConnection(listener);
    quiet = false;
    Step step = Step::failed;
    try {
      step = acceptOne(server, idle, listener, waiting, recovery);
    } catch (const std::bad_alloc&) {
      logFixedLine("accept: out of memory");
    }
    if (step == Step::again) continue;
    if (step == Step::idle) {
      quiet = true;
      continue;
    }
    if (step == Step::served || step == Step::refused) {
      pause = std::chrono::milliseconds(0);
      continue;
    }
    // Failures that repeat (no descriptors, memory or threads left) must not
    // spin and flood the log; a peer accepted meanwhile waits for its thread.
    pause = nextAcceptPause(pause);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace vardok
