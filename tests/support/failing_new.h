// Allocation failure on demand, for tests and fuzzers that check what a
// failed allocation leaves behind.  A program that links failing_new.cc
// has its global operator new replaced: it counts the calling thread's
// allocations and throws std::bad_alloc for the one chosen.  Its operator
// delete can look for a text in each block before it is freed, for tests
// that check that a secret is wiped before its memory goes back.
//
//   failAllocation(3);            // the fourth allocation from here fails
//   try { step(); } catch (const std::bad_alloc&) { ... }
//   bool reached = stopFailing(); // false: the step made fewer than four
//
//   watchFreedBlocks(token);      // token: storage that outlives the watch
//   step();
//   std::size_t leaked = stopWatchingFreedBlocks();   // blocks freed holding it
//
// TSan supplies operator new itself; there the replacement is left out and
// `allocationFailures` is false.
#pragma once

#include <cstddef>
#include <string_view>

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

// From here on, on every thread, each block given back through operator
// delete is searched for `text` (which must not live in such a block
// itself) before it is freed.  One watch at a time.
void watchFreedBlocks(std::string_view text) noexcept;
// Ends the watch; how many blocks held the text when they were freed.
std::size_t stopWatchingFreedBlocks() noexcept;

}  // namespace vardok::test
