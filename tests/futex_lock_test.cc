// The console's lock: it excludes, it wakes every thread that sleeps on
// it, and a try fails only while another thread holds it.
#include "platform/futex_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vardok {
namespace {

// Threads that add to one plain counter under the lock, some of them
// holding it long enough that the others stop spinning and sleep.  A lost
// addition, a thread never woken (the test hangs) or, under TSan, a race
// on the counter is a fault of the lock.
TEST(FutexLock, ExcludesAndWakesEveryWaiter) {
  constexpr std::size_t threads = 8;
  constexpr std::size_t rounds = 20000;
  FutexLock lock;
  std::size_t counter = 0;
  std::vector<std::thread> all;
  all.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    all.emplace_back([&lock, &counter, t] {
      for (std::size_t i = 0; i < rounds; ++i) {
        std::lock_guard<FutexLock> hold(lock);
        ++counter;
        if (i % 2000 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& t : all) t.join();
  EXPECT_EQ(counter, threads * rounds);
  ASSERT_TRUE(lock.try_lock());  // left free
  lock.unlock();
}

TEST(FutexLock, TryFailsOnlyWhileAnotherThreadHoldsIt) {
  FutexLock lock;
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    lock.lock();
    held.store(true);
    while (!done.load()) std::this_thread::yield();
    lock.unlock();
  });
  while (!held.load()) std::this_thread::yield();
  EXPECT_FALSE(lock.try_lock());
  done.store(true);
  holder.join();
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace vardok
