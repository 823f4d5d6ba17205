// The waits of the accept path, its clock and its calls on the listener,
// through one seam: the system's own, unless a test installs a scheduler
// of its own before it makes any Admission or Acceptor, to run them one
// step at a time in whatever order it chooses.  Each lock section and each
// blocking call is then a step: a thread waits at the seam until it is
// let go, and what it waits for (a lock, a notify, a semaphore, a
// connection, a deadline) is the scheduler's to give.
//
//   WaitMutex mu;  WaitCondition room;
//   std::unique_lock<WaitMutex> lock(mu);
//   room.wait(lock, [&] { return free > 0; });
//   room.waitFor(lock, 250ms, [&] { return free > 0; });   // false on the deadline
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <semaphore>

#include "server/listener.h"

namespace vardok {

class WaitMutex;
class WaitCondition;
class WaitSemaphore;

// A scheduler's side of the seam.
class AcceptWaits {
 public:
  using Clock = std::chrono::steady_clock;
  AcceptWaits() = default;
  AcceptWaits(const AcceptWaits&) = delete;
  AcceptWaits& operator=(const AcceptWaits&) = delete;
  virtual ~AcceptWaits() = default;

  virtual void lock(WaitMutex& m) = 0;
  virtual void unlock(WaitMutex& m) = 0;
  // Gives back `m`, waits for a notify of `c` or for `deadline` (none: no
  // bound), and takes `m` again; false when the deadline came first.
  virtual bool wait(WaitCondition& c, WaitMutex& m, std::optional<Clock::time_point> deadline) = 0;
  virtual void notify(WaitCondition& c, bool all) = 0;
  // Takes the semaphore's one count, waiting for it until `deadline`
  // (none: no bound); false when the deadline came first.
  virtual bool acquire(WaitSemaphore& s, std::optional<Clock::time_point> deadline) = 0;
  virtual void release(WaitSemaphore& s) = 0;
  virtual Clock::time_point now() = 0;
  virtual void sleepUntil(Clock::time_point t) = 0;
  // accept4 on `listener`: a descriptor, or -1 with errno set.
  virtual int accept(int listener, PeerAddress& peer) = 0;
  // Whether a connection waits at `listener`, waiting for one until
  // `deadline` (none: no bound); -1 with errno on a failure.
  virtual int poll(int listener, std::optional<Clock::time_point> deadline) = 0;
  // Ends each accept on `listener` after `wait`; whether it could.
  virtual bool boundListenerWait(int listener, std::chrono::milliseconds wait) = 0;
  virtual uid_t peerUid(int conn) = 0;
};

// The scheduler in use; none: the system's own waits.
AcceptWaits* acceptWaits();
void installAcceptWaits(AcceptWaits* waits);

// The clock of the accept path, and a sleep on it.
AcceptWaits::Clock::time_point waitClockNow();
void waitSleepFor(std::chrono::milliseconds pause);

class WaitMutex {
 public:
  void lock();
  void unlock();
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class WaitCondition {
 public:
  template <class Done>
  void wait(std::unique_lock<WaitMutex>& lock, Done done) {
    while (!done()) (void)waitOnce(lock, std::nullopt);
  }
  // Whether `done` holds, waiting for it at most `timeout`.
  template <class Done>
  bool waitFor(std::unique_lock<WaitMutex>& lock, std::chrono::milliseconds timeout, Done done) {
    const auto deadline = waitClockNow() + timeout;
    while (!done())
      if (!waitOnce(lock, deadline)) return done();
    return true;
  }
  void notifyOne();
  void notifyAll();
  std::condition_variable& native() { return cv_; }

 private:
  bool waitOnce(std::unique_lock<WaitMutex>& lock,
                std::optional<AcceptWaits::Clock::time_point> deadline);
  std::condition_variable cv_;
};

// A semaphore of one count, none at first.
class WaitSemaphore {
 public:
  void release();
  void acquire();
  // Whether the count came within `timeout`.
  bool tryAcquireFor(std::chrono::milliseconds timeout);

 private:
  std::binary_semaphore s_{0};
};

}  // namespace vardok
