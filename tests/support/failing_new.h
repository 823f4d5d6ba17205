// Allocation failure on demand, for tests and fuzzers that check what a
// failed allocation leaves behind.  A program that links failing_new.cc
// has its global operator new replaced: it counts the calling thread's
// allocations and throws std::bad_alloc for the one chosen.
//
//   failAllocation(3);            // the fourth allocation from here fails
//   try { step(); } catch (const std::bad_alloc&) { ... }
//   bool reached = stopFailing(); // false: the step made fewer than four
//
// TSan supplies operator new itself; there the replacement is left out and
// `allocationFailures` is false.
#pragma once

namespace vardok::test {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARDOK_NO_FAILING_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VARDOK_NO_FAILING_NEW 1
#endif

#ifdef VARDOK_NO_FAILING_NEW
inline constexpr bool allocationFailures = false;
#else
inline constexpr bool allocationFailures = true;
#endif

// The allocation `n` allocations from now on this thread (0: the next one)
// fails, once; the others succeed.
void failAllocation(long n) noexcept;

// Stops failing on this thread.  True when the chosen allocation was
// reached (and failed).
bool stopFailing() noexcept;

}  // namespace vardok::test
