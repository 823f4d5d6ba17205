#include "server/acceptor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "server/accept_pause.h"
#include "server/limits.h"
#include "server/replies.h"
#include "server/uid_owners.h"

namespace vardok {
namespace {

// Connection threads are many and shallow; a small stack keeps thousands
// of idle connections cheap.  Sanitizers need far deeper frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t workerStack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t workerStack = std::size_t{1} << 20;
#else
constexpr std::size_t workerStack = std::size_t{64} << 10;
#endif
#else
constexpr std::size_t workerStack = std::size_t{64} << 10;
#endif

// Sleeps until a connection waits at the listener, or for `timeout` at
// most (none: no bound); whether one waits.  The listener's timeout ends
// every wait in accept4 after the idle time, the loop's own too, so that
// connection threads leave when none comes; the loop waits here instead
// once one of its waits has so ended, with no timeout while nothing else
// is due, so that an idle server does not wake.  A poll that fails says
// that one waits, leaving the wait to accept4: nothing spins.
bool awaitConnection(int listener, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = waitClockNow() + timeout.value_or(std::chrono::hours(0));
  if (AcceptWaits* w = acceptWaits()) {
    return w->poll(listener, timeout ? std::optional(deadline) : std::nullopt) != 0;
  }
  for (;;) {
    int ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - waitClockNow());
      ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;
  }
}

// Asks the listener to end each accept4 after `wait`.
bool boundListenerWait(int listener, std::chrono::milliseconds wait) {
  if (AcceptWaits* w = acceptWaits()) return w->boundListenerWait(listener, wait);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs.count());
  tv.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(wait - secs).count());
  return ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// What a peer can make the kernel hold for its connection, charged to the
// server's memory: the replies it does not read wait in the send buffer,
// which by default may take net.core.wmem_default (208 KiB) for a few bytes
// each.  The replies of this server are small, so a few KiB let one that
// is read promptly never wait, and one that does not read blocks its own
// connection only.  (What the peer sends waits in the buffer of the peer's
// own socket and is charged to it.)  The kernel doubles the figure for its
// bookkeeping: 8 KiB.
constexpr int sendBufferBytes = 4096;

// The reply to a peer that is not admitted, before its connection is
// closed: the tag of the Tversion that every client sends first, so that
// the peer finds it where it waits for that reply.  Past its user's share,
// or turned away while the cap is down for want of tasks.
Bytes refusalOf(const char* text) {
  Result<Bytes, CodecError> b = encodeMessage(errorResp(NOTAG, text));
  return b ? b.value() : Bytes();
}
const Bytes& refusal(Admission::Refusal why) {
  static const Bytes share = refusalOf("too many connections of this user, try again later");
  static const Bytes shortage = refusalOf("server short of tasks, try again later");
  return why == Admission::Refusal::shortage ? shortage : share;
}

// While the cap is lowered, whether a thread starts is tried this often,
// whatever else happens: no wait of the loop lasts longer meanwhile.
constexpr std::chrono::milliseconds recoveryPause{250};

void* endAtOnce(void* /*unused*/) { return nullptr; }

}  // namespace

ThreadStart startSmallThread(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return {rc, "pthread_attr_init"};
  const char* call = "pthread_attr_setstacksize";
  rc = ::pthread_attr_setstacksize(&attr, workerStack);
  if (rc == 0) {
    call = "pthread_attr_setdetachstate";
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return {rc, call};
  }
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, run, arg);
  ::pthread_attr_destroy(&attr);
  return {rc, "pthread_create"};
}

AcceptOutcome acceptReserved(int listener, Admission& admission, Admission::Room room) {
  AcceptOutcome out;
  // The peer's address comes with the connection, which saves asking for
  // it again.
  PeerAddress peer;
  peer.len = sizeof peer.addr;
  AcceptWaits* w = acceptWaits();
  UniqueFd fd(w != nullptr ? w->accept(listener, peer)
                           : ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len,
                                       SOCK_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // EAGAIN: the listener's timeout, meant for the workers that wait there.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      out.step = AcceptStep::idle;
    } else if (err == EINTR) {
      out.step = AcceptStep::again;
    } else {
      out.step = AcceptStep::failed;
      out.error = err;
    }
    return out;
  }
  // A socket that keeps the default buffer still works: the cap then
  // counts less than it may cost.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
  Admission::Refusal why = Admission::Refusal::share;
  std::optional<Admission::Slot> slot = admission.admit(std::move(room), peerUser(fd.get()), &why);
  if (!slot) {
    // Past its user's share, or past the cap while it is down: told why,
    // without waiting, and closed at once, the room given back.  A fresh
    // socket's buffer takes the few bytes at once; a peer that has gone
    // already needs no answer.
    const Bytes& told = refusal(why);
    (void)::send(fd.get(), told.data(), told.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    out.step = AcceptStep::refused;
    return out;
  }
  out.step = AcceptStep::served;
  out.conn.fd = std::move(fd);
  out.conn.peer = peer;
  out.conn.slot = std::move(*slot);
  return out;
}

// A worker waiting for the loop's hand-off.  `conn` is set, and then
// `handed` released, by the hand-off; the worker waits for that release
// before it leaves once it is off the list, so that the waiter is still
// there when it comes.
struct Acceptor::Waiter {
  WaitSemaphore handed;
  Accepted conn;
};

struct Acceptor::Start {
  Acceptor* acceptor = nullptr;
  Accepted conn;
};

Acceptor::Acceptor(Admission& admission, int listener, std::string name, ServeConnection serve,
                   AcceptorBounds bounds)
    : admission_(admission),
      listener_(listener),
      name_(std::move(name)),
      serve_(std::move(serve)),
      bounds_(bounds) {
  handOff_.reserve(bounds_.maxWaiting);
  (void)refusal(Admission::Refusal::share);  // both made now, not when memory may be short
  workersAccept_ = bounds_.listenerTimeout && boundListenerWait(listener_, bounds_.waitTime);
}

Acceptor::~Acceptor() {
  std::unique_lock<WaitMutex> lock(mu_);
  ending_ = true;
  for (Waiter* w : handOff_) w->handed.release();  // each leaves with nothing
  handOff_.clear();
  allEnded_.wait(lock, [this] { return workers_ == 0; });
}

void Acceptor::runForever() {
  LoopState state;
  for (;;) runPass(state);
}

void Acceptor::runPass(LoopState& state) {
  // While the cap is down, the loop wakes for the next try of a thread.
  if (state.quiet) (void)awaitConnection(listener_, untilProbe());
  state.quiet = false;
  const AcceptStep step = acceptOne();
  if (step == AcceptStep::again) return;
  if (step == AcceptStep::idle) {
    state.quiet = true;
    return;
  }
  if (step == AcceptStep::served || step == AcceptStep::refused) {
    state.pause = std::chrono::milliseconds(0);
    return;
  }
  // Failures that repeat (no descriptors, memory or threads left) must not
  // spin and flood the log; a peer accepted meanwhile waits for its worker.
  state.pause = nextAcceptPause(state.pause);
  waitSleepFor(admission_.lowered() ? std::min(state.pause, recoveryPause) : state.pause);
}

AcceptStep Acceptor::acceptOne() {
  try {
    if (!waiting_.fd.valid()) {
      // Whether a thread starts is tried here, before any of the waits
      // below, each of which ends by the next try: a worker that went to
      // wait in accept4 before the cap came down holds the loop in the
      // first of them, which would otherwise end and begin again with no
      // try between.
      probeIfDue();
      // While workers wait in accept4 the kernel hands new connections to
      // them in turn, and the loop, which starts a worker for each one it
      // gets, would otherwise keep adding threads while enough of them wait.
      if (!awaitNoneAccepting(untilProbe())) return AcceptStep::again;
      std::optional<Admission::Room> room = reserveRoom();
      if (!room) return AcceptStep::again;
      // No worker waits in accept4 now (awaited above), and while the cap
      // is down none goes there (see next), so a connection that poll sees
      // is the loop's to take at once.
      if (std::optional<std::chrono::milliseconds> left = untilProbe())
        if (!awaitConnection(listener_, *left)) return AcceptStep::again;
      AcceptOutcome got = acceptReserved(listener_, admission_, std::move(*room));
      if (got.step == AcceptStep::failed)
        logLine("accept: " + Error::system("accept " + name_, got.error).text());
      if (got.step != AcceptStep::served) return got.step;
      waiting_ = std::move(got.conn);
    }
    if (handOff(waiting_)) return AcceptStep::served;
    return startWorker(waiting_) ? AcceptStep::served : AcceptStep::failed;
  } catch (const std::bad_alloc&) {
    logFixedLine("accept: out of memory");
    return AcceptStep::failed;
  }
}

std::optional<std::chrono::milliseconds> Acceptor::untilProbe() const {
  if (!admission_.lowered()) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextProbe_ - waitClockNow());
  return std::max(left, std::chrono::milliseconds(0));
}

void Acceptor::probeIfDue() {
  // A shortage of tasks costs only its moment: a thread is tried now and
  // then, whether or not a connection comes or ends, until the cap is back
  // at the ceiling.
  const auto now = waitClockNow();
  if (!admission_.lowered() || now < nextProbe_) return;
  nextProbe_ = now + recoveryPause;
  if (threadStarts()) capComesBack();
}

std::optional<Admission::Room> Acceptor::reserveRoom() {
  const auto now = waitClockNow();
  if (std::optional<std::chrono::milliseconds> left = untilProbe())
    return admission_.reserveFor(*left);
  // A ceiling that tasks held by others brought down at start rises once
  // they are freed: read again while the cap binds, at most once a second.
  if (admission_.ceilingDue(now)) {
    if (std::optional<ConnectionCap> risen = admission_.rereadCeiling(bounds_.tasksToUse()))
      logAt(LogPriority::notice, capLine(*risen) + " now: tasks were freed");
  }
  if (admission_.ceilingMayRise()) return admission_.reserveFor(Admission::ceilingReread);
  return admission_.reserve();
}

// A thread that ends at once.
bool Acceptor::threadStarts() { return bounds_.startThread(endAtOnce, nullptr).error == 0; }

// Once a thread has started while the cap was lowered, the cap comes back,
// as far as the tasks free now allow; admission decides it, in one section
// with the connections held at that moment.
void Acceptor::capComesBack() {
  if (!admission_.lowered()) return;
  if (std::optional<std::size_t> back = admission_.comeBack(bounds_.tasksToUse())) {
    const ConnectionCap ceiling = admission_.ceiling();
    const std::string_view limit = *back >= ceiling.connections ? ceiling.limit : "tasks";
    logAt(LogPriority::notice, capLine({*back, limit}) + " again: threads start");
  }
}

Acceptor::Counts Acceptor::counts() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return {workers_, inAccept_, handOff_.size(), started_};
}

bool Acceptor::awaitNoneAccepting(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<WaitMutex> lock(mu_);
  const auto none = [this] { return inAccept_ == 0; };
  if (!timeout) {
    noneAccepting_.wait(lock, none);
    return true;
  }
  return noneAccepting_.waitFor(lock, *timeout, none);
}

bool Acceptor::handOff(Accepted& conn) {
  Waiter* w = nullptr;
  {
    std::lock_guard<WaitMutex> lock(mu_);
    if (handOff_.empty()) return false;
    // The one that began to wait last: its stack and heap cache are the
    // likeliest still warm.
    w = handOff_.back();
    handOff_.pop_back();
    w->conn = std::move(conn);
  }
  if (bounds_.handOffBegun != nullptr) bounds_.handOffBegun();
  // Released after the lock, so that the woken worker never waits for the
  // lock that its waker holds.
  w->handed.release();
  return true;
}

bool Acceptor::startWorker(Accepted& conn) {
  // Made before `conn` moves in: if there is no memory for it, the
  // connection stays with the caller.
  auto start = std::make_unique<Start>();
  start->acceptor = this;
  start->conn = std::move(conn);
  {
    std::lock_guard<WaitMutex> lock(mu_);
    ++workers_;
  }
  const ThreadStart started = bounds_.startThread(runWorker, start.get());
  if (started.error == 0) {
    (void)start.release();  // owned by the new thread from here on
    {
      std::lock_guard<WaitMutex> lock(mu_);
      ++started_;
    }
    capComesBack();
    return true;
  }
  {
    std::lock_guard<WaitMutex> lock(mu_);
    --workers_;
  }
  conn = std::move(start->conn);
  logLine("accept: " + Error::system(started.call, started.error).text());
  // Not a shortage of tasks: tried again after the pause, the cap as it is.
  if (std::string_view(started.call) != "pthread_create") return false;
  // A limit that could not be read binds here: the cap, and the shares
  // with it, follow what is taken now, `conn` among it, until a thread
  // starts again.
  if (std::optional<std::size_t> lowered = admission_.lowerToTaken())
    logAt(LogPriority::refusal, capLine({*lowered, "tasks"}) + " until threads start again");
  return false;
}

void* Acceptor::runWorker(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  Acceptor& self = *start->acceptor;
  Accepted conn = std::move(start->conn);
  start.reset();
  self.work(std::move(conn));
  return nullptr;
}

void Acceptor::work(Accepted conn) {
  while (conn.fd.valid()) {
    serve_(std::move(conn));
    conn = next();
  }
  std::lock_guard<WaitMutex> lock(mu_);
  if (--workers_ == 0) allEnded_.notifyAll();
}

Accepted Acceptor::next() {
  std::unique_lock<WaitMutex> lock(mu_);
  for (;;) {
    if (ending_ || inAccept_ + handOff_.size() >= bounds_.maxWaiting) return Accepted();
    // While the cap is down for want of tasks, the loop alone accepts, so
    // that its waits stay as short as its tries of a thread: whether it is
    // down is read in the section that reserves the room, as the loop may
    // lower it at any moment.
    std::optional<Admission::Room> room;
    if (workersAccept_) room = admission_.tryReserve();
    if (!room) return waitForHandOff(lock);
    ++inAccept_;
    lock.unlock();
    AcceptOutcome got;
    try {
      got = acceptReserved(listener_, admission_, std::move(*room));
    } catch (const std::bad_alloc&) {
      logFixedLine("accept: out of memory");
    }
    lock.lock();
    if (--inAccept_ == 0) noneAccepting_.notifyAll();
    // One refused: this worker waits again.  The listener's timeout or a
    // failure: it ends, and the loop, whose next accept meets the same
    // failure, reports it.
    if (got.step == AcceptStep::refused) continue;
    return std::move(got.conn);
  }
}

Accepted Acceptor::waitForHandOff(std::unique_lock<WaitMutex>& lock) {
  Waiter me;
  handOff_.push_back(&me);
  lock.unlock();
  if (me.handed.tryAcquireFor(bounds_.waitTime)) return std::move(me.conn);
  lock.lock();
  auto mine = std::find(handOff_.begin(), handOff_.end(), &me);
  if (mine != handOff_.end()) {  // nothing handed: taken off before it goes
    handOff_.erase(mine);
    return Accepted();
  }
  lock.unlock();
  me.handed.acquire();  // a hand-off has begun: its release follows at once
  return std::move(me.conn);
}

}  // namespace vardok
