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

// Array and aligned forms that are not replaced here end in these two.
void* operator new(std::size_t n) {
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

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#endif
