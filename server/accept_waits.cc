/*
 * Sends each lock, wait, wake, sleep and clock reading to the installed scheduler, or to the
 * standard library when there is none. Each call looks the pointer up anew, so it must not change
 * while a mutex is held or a thread waits: a lock taken on one side would be released on the
 * other. The header's wait templates loop over waitOnce, which waits once per call.
 */
#include "server/accept_waits.h"

#include <thread>

namespace vardok {
namespace {

std::atomic<AcceptWaits*> installed{nullptr};

}  // namespace

AcceptWaits* acceptWaits() { return installed.load(std::memory_order_relaxed); }
void installAcceptWaits(AcceptWaits* waits) { installed.store(waits); }

AcceptWaits::Clock::time_point waitClockNow() {
  if (AcceptWaits* w = acceptWaits()) return w->now();
  return AcceptWaits::Clock::now();
}

void waitSleepFor(std::chrono::milliseconds pause) {
  // The deadline is counted on the scheduler's own clock: 5 ms asked at its time T ends at T + 5
  // ms.
  if (AcceptWaits* w = acceptWaits()) return w->sleepUntil(w->now() + pause);
  std::this_thread::sleep_for(pause);
}

void WaitMutex::lock() {
  if (AcceptWaits* w = acceptWaits()) return w->lock(*this);
  m_.lock();
}

void WaitMutex::unlock() {
  if (AcceptWaits* w = acceptWaits()) return w->unlock(*this);
  m_.unlock();
}

bool WaitCondition::waitOnce(std::unique_lock<WaitMutex>& lock,
                             std::optional<AcceptWaits::Clock::time_point> deadline) {
  if (AcceptWaits* w = acceptWaits()) return w->wait(*this, *lock.mutex(), deadline);
  // The system's own: the condition waits on the mutex that the lock holds.
  std::unique_lock<std::mutex> native(lock.mutex()->native(), std::adopt_lock);
  // Stays true without a deadline, and after a spurious wakeup too, so callers must test their
  // condition again.
  bool notified = true;
  if (deadline)
    notified = cv_.wait_until(native, *deadline) == std::cv_status::no_timeout;
  else
    cv_.wait(native);
  (void)native.release();
  return notified;
}

void WaitCondition::notifyOne() {
  if (AcceptWaits* w = acceptWaits()) return w->notify(*this, false);
  cv_.notify_one();
}

void WaitCondition::notifyAll() {
  if (AcceptWaits* w = acceptWaits()) return w->notify(*this, true);
  cv_.notify_all();
}

void WaitSemaphore::release() {
  if (AcceptWaits* w = acceptWaits()) return w->release(*this);
  // The count must be 0 here: a binary semaphore cannot hold a second release.
  s_.release();
}

void WaitSemaphore::acquire() {
  if (AcceptWaits* w = acceptWaits()) {
    (void)w->acquire(*this, std::nullopt);
    return;
  }
  s_.acquire();
}

bool WaitSemaphore::tryAcquireFor(std::chrono::milliseconds timeout) {
  if (AcceptWaits* w = acceptWaits()) return w->acquire(*this, w->now() + timeout);
  return s_.try_acquire_for(timeout);
}

}  // namespace vardok
