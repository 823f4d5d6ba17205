// The accept path: the loop that accepts connections and the worker
// threads that serve them.  A worker whose connection has ended waits a
// while for the next one, in accept4 on the listener itself or for the
// loop to hand it one, so that a crowd of short connections costs neither
// a thread start for each nor a wait for the loop.  At most 64 workers
// wait, each at most 5 s, so that a burst leaves no lasting crowd of
// threads.  Every accept is made with room reserved under admission
// first, so that whatever it brings can be served at once.
//
//   Acceptor acceptor(admission, listener, "unix /tmp/vardok-test.sock",
//                     [&](Accepted c) { server.handle(std::move(c)); });
//   acceptor.runForever();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "server/accept_waits.h"
#include "server/admission.h"
#include "server/limits.h"
#include "server/listener.h"

namespace vardok {

// An accepted connection, its peer's address as accept4 gave it, and its
// slot under admission.
struct Accepted {
  UniqueFd fd;
  PeerAddress peer;
  Admission::Slot slot;
};

// Serves one accepted connection to its end, on the worker thread that
// took it; it closes the connection and gives back its slot.
using ServeConnection = std::function<void(Accepted)>;

// What starting a thread came to: `error` 0, or the error number of the
// call named by `call`.  Only a failed pthread_create is a shortage of
// tasks; a failure to set up its attributes is not.
struct ThreadStart {
  int error = 0;
  const char* call = "pthread_create";
};
// Starts a detached thread that runs `run(arg)`.
using StartThread = ThreadStart (*)(void* (*run)(void*), void* arg);
// The workers' own: a small stack, as connection threads are many and
// shallow.
ThreadStart startSmallThread(void* (*run)(void*), void* arg);

struct AcceptorBounds {
  static constexpr std::size_t defaultMaxWaiting = 64;
  static constexpr std::chrono::seconds defaultWaitTime{5};

  // Workers that wait for their next connection, in accept4 or for a
  // hand-off, at once.
  std::size_t maxWaiting = defaultMaxWaiting;
  // How long a worker waits for its next connection before it ends.
  std::chrono::milliseconds waitTime = defaultWaitTime;
  // Workers wait in accept4 only where the listener's wait ends after
  // `waitTime` (SO_RCVTIMEO); false: it is not asked for, as where the
  // system refuses it, and workers wait for the loop's hand-off alone.
  bool listenerTimeout = true;
  StartThread startThread = startSmallThread;
  // The tasks this process may use (see limits.h), read as the cap comes
  // back or the ceiling rises.
  std::optional<std::size_t> (*tasksToUse)() = vardok::tasksToUse;
  // Called on the loop's thread once a hand-off has begun (a waiting
  // worker taken off the list, the connection given to it) and before the
  // worker is woken; none by default.  A test's hold on that moment, which
  // a worker whose wait ends meanwhile must wait out.
  void (*handOffBegun)() = nullptr;
};

// What one pass of the loop did.
enum class AcceptStep {
  served,   // a connection went to a worker
  refused,  // one past its user's share, or past a lowered cap, was closed
  again,    // nothing came: an interruption, or no room while the cap is down
  idle,     // the listener's timeout ended the loop's wait in accept4 with nothing
  failed,   // the accept failed, or no worker could start: pause
};

// The outcome of one accept made with room reserved: a connection
// admitted, one refused and closed, or none: `idle` after the listener's
// timeout, `again` after an interruption, `failed` with the accept's error
// number.
struct AcceptOutcome {
  AcceptStep step = AcceptStep::again;
  Accepted conn;
  int error = 0;
};
AcceptOutcome acceptReserved(int listener, Admission& admission, Admission::Room room);

class Acceptor {
 public:
  // `name` is what the log calls the listener ("accept: accept <name>: ...").
  Acceptor(Admission& admission, int listener, std::string name, ServeConnection serve,
           AcceptorBounds bounds = {});
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  // Ends the workers that wait for a hand-off, and waits for the others to
  // end: those serving, once their connection ends; those in accept4, once
  // the listener's wait is over or the listener is shut down.
  ~Acceptor();

  // Accepts for ever, pausing after failures: 5 ms doubling up to 1 s, and
  // back to none once a connection is served.  Once its own wait in
  // accept4 has ended by the listener's timeout (meant for the workers),
  // the loop sleeps in a poll until a connection comes, with no timeout
  // while the cap is whole, so that an idle server does not wake.
  [[noreturn]] void runForever();
  // What the loop keeps from one pass to the next.
  struct LoopState {
    std::chrono::milliseconds pause{0};  // after the failures in a row so far
    bool quiet = true;                   // no connection since the start, or since a wait's timeout
  };
  // One pass of runForever: the wait for a connection once quiet, one
  // acceptOne, and the pause after a failure.
  void runPass(LoopState& state);
  // One pass: accepts a connection unless one is still waiting for its
  // worker, once no worker waits in accept4 and there is room under the
  // cap, and hands it to a waiting worker or starts one for it.  Workers
  // may still go on to wait in accept4 after that check, beside the loop:
  // both then have room reserved, and the kernel gives each connection to
  // one of them.  A connection whose worker could not start keeps its
  // place and its slot, lowers the cap to what is taken, and is tried again
  // on the next pass.  The cap comes back as far as tasks allow each time
  // a thread starts, until it is back at the ceiling; meanwhile no worker
  // goes to wait in accept4 (one already there stays until its wait ends),
  // and every wait of the loop (for the workers in accept4, for room, for
  // a connection, the pause after a failure) ends by the next quarter
  // second, when whether a thread starts is tried again, before any wait.
  // While tasks bind the ceiling below the other limits and the cap is
  // full, the ceiling is read again once a second.
  AcceptStep acceptOne();

  struct Counts {
    std::size_t workers = 0;   // alive
    std::size_t inAccept = 0;  // of them, waiting in accept4
    std::size_t handOff = 0;   // of them, waiting for a hand-off
    std::size_t started = 0;   // threads started in all
  };
  Counts counts() const;
  bool workersAccept() const { return workersAccept_; }

 private:
  struct Waiter;
  struct Start;
  static void* runWorker(void* arg);

  void work(Accepted conn);
  // The calling worker's next connection; none when it is to end.
  Accepted next();
  Accepted waitForHandOff(std::unique_lock<WaitMutex>& lock);
  bool handOff(Accepted& conn);
  bool startWorker(Accepted& conn);
  // Whether no worker waits in accept4, waiting for that at most `timeout`
  // (none: no bound).
  bool awaitNoneAccepting(std::optional<std::chrono::milliseconds> timeout);
  // While the cap is lowered, the time to the next try of a thread; none
  // while it is whole.
  std::optional<std::chrono::milliseconds> untilProbe() const;
  // While the cap is lowered, tries whether a thread starts once the time
  // for it has come, and lets the cap come back if one does.
  void probeIfDue();
  // Room for the loop's next accept; none when it is to look again first.
  std::optional<Admission::Room> reserveRoom();
  bool threadStarts();
  void capComesBack();

  Admission& admission_;
  const int listener_;
  const std::string name_;
  const ServeConnection serve_;
  const AcceptorBounds bounds_;
  bool workersAccept_ = false;
  Accepted waiting_;  // the loop's own: accepted, its worker not started yet
  std::chrono::steady_clock::time_point nextProbe_{};  // the loop's own

  mutable WaitMutex mu_;  // guards all that follows
  WaitCondition noneAccepting_;
  WaitCondition allEnded_;
  std::vector<Waiter*> handOff_;  // in the order they began to wait
  std::size_t workers_ = 0;
  std::size_t inAccept_ = 0;
  std::size_t started_ = 0;
  bool ending_ = false;
};

}  // namespace vardok
