#include "platform/futex_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vardok {
namespace {

// As many tries as glibc's adaptive mutex makes before it sleeps.
constexpr int spins = 100;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the lock's word is a plain 32-bit word that the kernel can sleep on");

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The word is a lone 32-bit atomic: its address is that of its value.
std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void FutexLock::lockSlowly() noexcept {
  for (int i = 0; i < spins; ++i) {
    pause();
    std::uint32_t free = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(free, held, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return;
  }
  // Marked contended from here on, by whoever takes it this way, so that
  // its unlock wakes the next sleeper.  A wake-up, an interruption or a
  // word that changed before the sleep all end in trying again.
  while (word_.exchange(contended, std::memory_order_acquire) != 0)
    (void)::syscall(SYS_futex, futexWord(word_), FUTEX_WAIT_PRIVATE, contended, nullptr, nullptr,
                    0);
}

void FutexLock::wakeOne() noexcept {
  (void)::syscall(SYS_futex, futexWord(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace vardok
