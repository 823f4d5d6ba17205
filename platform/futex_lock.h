// A lock for sections as short as one write(2), such as a console line.
//
//   constinit FutexLock lock;
//   std::lock_guard<FutexLock> hold(lock);
#pragma once

#include <atomic>
#include <cstdint>

namespace vardok {

// Taking a free lock is one compare-and-swap and letting go of one that
// nobody sleeps on is one exchange, where a pthread mutex goes through its
// kind, owner and count each time.  A thread that finds it taken spins a
// little first, as glibc's adaptive kind does (the holder writes one line
// and lets go), then sleeps on the lock's word until it is woken (a
// futex), so that a long wait costs no CPU.  Constant-initialised; taking
// it allocates nothing.
class FutexLock {
 public:
  constexpr FutexLock() = default;
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

  void lock() noexcept {
    std::uint32_t free = 0;
    if (!word_.compare_exchange_strong(free, held, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      lockSlowly();
  }
  bool try_lock() noexcept {
    std::uint32_t free = 0;
    return word_.compare_exchange_strong(free, held, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == contended) wakeOne();
  }

 private:
  static constexpr std::uint32_t held = 1;       // taken, nobody sleeps on it
  static constexpr std::uint32_t contended = 2;  // taken, and someone may sleep on it

  void lockSlowly() noexcept;
  void wakeOne() noexcept;

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace vardok
