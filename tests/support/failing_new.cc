#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace vardok::test {
namespace {

thread_local long untilFailure = -1;  // allocations to let through; -1: fail none
thread_local bool failed = false;

}  // namespace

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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
