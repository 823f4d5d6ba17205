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
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "server/accept_pause.h"
#include "server/limits.h"
#include "server/replies.h"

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

// Asks the listener to end each accept4 after `wait`.
bool boundListenerWait(int listener, std::chrono::milliseconds wait) {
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

// While the cap is lowered, whether a thread starts is tried this often,
// whatever else happens, and then the loop looks again.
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
  UniqueFd fd(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len, SOCK_CLOEXEC));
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
  std::optional<Admission::Slot> slot = admission.admit(std::move(room), peerUid(fd.get()));
  if (!slot) {
    // Past its user's share: told why, without waiting, and closed at once,
    // the room given back.  A fresh socket's buffer takes the few bytes at
    // once; a peer that has gone already needs no answer.
    const Bytes& refusal = shareRefusal();
    (void)::send(fd.get(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
  std::binary_semaphore handed{0};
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
  workersAccept_ = bounds_.listenerTimeout && boundListenerWait(listener_, bounds_.waitTime);
}

Acceptor::~Acceptor() {
  std::unique_lock<std::mutex> lock(mu_);
  ending_ = true;
  for (Waiter* w : handOff_) w->handed.release();  // each leaves with nothing
  handOff_.clear();
  allEnded_.wait(lock, [this] { return workers_ == 0; });
}

void Acceptor::runForever() {
  std::chrono::milliseconds pause{0};
  bool quiet = true;  // no connection since the start, or since a wait's timeout
  for (;;) {
    if (quiet) awaitConnection(listener_);
    quiet = false;
    const AcceptStep step = acceptOne();
    if (step == AcceptStep::again) continue;
    if (step == AcceptStep::idle) {
      quiet = true;
      continue;
    }
    if (step == AcceptStep::served || step == AcceptStep::refused) {
      pause = std::chrono::milliseconds(0);
      continue;
    }
    // Failures that repeat (no descriptors, memory or threads left) must not
    // spin and flood the log; a peer accepted meanwhile waits for its worker.
    pause = nextAcceptPause(pause);
    std::this_thread::sleep_for(pause);
  }
}

AcceptStep Acceptor::acceptOne() {
  try {
    if (!waiting_.fd.valid()) {
      // While workers wait in accept4 the kernel hands new connections to
      // them in turn, and the loop, which starts a worker for each one it
      // gets, would otherwise keep adding threads while enough of them wait.
      awaitNoneAccepting();
      std::optional<Admission::Room> room = reserveRoom();
      if (!room) return AcceptStep::again;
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

std::optional<Admission::Room> Acceptor::reserveRoom() {
  if (!admission_.lowered()) return admission_.reserve();
  // A shortage of tasks costs only its moment: a thread is tried now and
  // then, whether or not a connection comes or ends.
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextProbe_) {
    nextProbe_ = now + recoveryPause;
    if (threadStarts()) capComesBack();
  }
  return admission_.reserveFor(recoveryPause);
}

// A thread that ends at once.
bool Acceptor::threadStarts() { return bounds_.startThread(endAtOnce, nullptr).error == 0; }

// Once a thread has started while the cap was lowered, the cap comes back:
// to the one worked out at start, or to what the tasks left now leave
// beside the connections held, where that is less.
void Acceptor::capComesBack() {
  if (!admission_.lowered()) return;
  const std::size_t cap = capAfterShortage(admission_.ceiling(), admission_.held());
  if (std::optional<std::size_t> back = admission_.comeBack(cap)) {
    const std::string_view limit = *back == admission_.ceiling() ? admission_.limit() : "tasks";
    logAt(LogPriority::notice, capLine({*back, limit}) + " again: threads start");
  }
}

Acceptor::Counts Acceptor::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {workers_, inAccept_, handOff_.size(), started_};
}

void Acceptor::awaitNoneAccepting() {
  std::unique_lock<std::mutex> lock(mu_);
  noneAccepting_.wait(lock, [this] { return inAccept_ == 0; });
}

bool Acceptor::handOff(Accepted& conn) {
  Waiter* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handOff_.empty()) return false;
    // The one that began to wait last: its stack and heap cache are the
    // likeliest still warm.
    w = handOff_.back();
    handOff_.pop_back();
    w->conn = std::move(conn);
  }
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
    std::lock_guard<std::mutex> lock(mu_);
    ++workers_;
  }
  const ThreadStart started = bounds_.startThread(runWorker, start.get());
  if (started.error == 0) {
    (void)start.release();  // owned by the new thread from here on
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++started_;
    }
    capComesBack();
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  if (--workers_ == 0) allEnded_.notify_all();
}

Accepted Acceptor::next() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ending_ || inAccept_ + handOff_.size() >= bounds_.maxWaiting) return Accepted();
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
    if (--inAccept_ == 0) noneAccepting_.notify_all();
    // One refused: this worker waits again.  The listener's timeout or a
    // failure (which the loop, also waiting there, meets and reports): it
    // ends.
    if (got.step == AcceptStep::refused) continue;
    return std::move(got.conn);
  }
}

Accepted Acceptor::waitForHandOff(std::unique_lock<std::mutex>& lock) {
  Waiter me;
  handOff_.push_back(&me);
  lock.unlock();
  if (me.handed.try_acquire_for(bounds_.waitTime)) return std::move(me.conn);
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
