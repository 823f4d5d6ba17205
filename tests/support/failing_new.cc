#include "tests/support/failing_new.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vardok::test {
namespace {

thread_local long untilFailure = -1;  // allocations to let through; -1: fail none
thread_local bool failed = false;

// The watched text, set before `watched` and read after it.
const char* watchedText = nullptr;
std::size_t watchedSize = 0;
std::atomic<bool> watched{false};
std::atomic<std::size_t> freedHolding{0};

// Called for every block that the replaced operator delete frees (none
// where TSan supplies its own).
[[maybe_unused]] void lookAtFreedBlock(void* p) noexcept {
  if (p == nullptr || !watched.load(std::memory_order_acquire)) return;
  if (::memmem(p, ::malloc_usable_size(p), watchedText, watchedSize) != nullptr)
    freedHolding.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void watchFreedBlocks(std::string_view text) noexcept {
  watchedText = text.data();
  watchedSize = text.size();
  freedHolding.store(0, std::memory_order_relaxed);
  watched.store(!text.empty(), std::memory_order_release);
}

std::size_t stopWatchingFreedBlocks() noexcept {
  watched.store(false, std::memory_order_release);
  return freedHolding.load(std::memory_order_relaxed);
}

void failAllocation(long n) noexcept {
  untilFailure = n;
  failed = false;
}

bool stopFailing() noexcept {
  untilFailure = -1;
  return failed;
}

}  // namespace vardok::test

#ifndef VARDOK_NO_FAILING_NEW

// Every plain form of new and delete is replaced, on malloc and free, so
// that no block passes between these and a sanitizer's own forms.  The
// aligned forms are left alone: they pair among themselves.
namespace {

void* allocate(std::size_t n) {
  using namespace vardok::test;
  if (untilFailure == 0) {
    untilFailure = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (untilFailure > 0) --untilFailure;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
namespace {

void release(void* p) noexcept {
  vardok::test::lookAtFreedBlock(p);
  std::free(p);
}

}  // namespace

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
