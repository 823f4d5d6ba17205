/*
 * Charges memory to one shared counter with compare-and-swap, and sizes storage so that freed
 * blocks fall into few size classes.
 */
#include "server/budget.h"

#include <algorithm>
#include <string>

namespace vardok {

std::size_t peerSizedCapacity(std::size_t bytes) {
  if (bytes < std::string().capacity() + 1) return 0;
  if (bytes <= 63) return 63;
  if (bytes <= 255) return 255;
  return std::max<std::size_t>(bytes, 1039);  // a block of 1,040 bytes or more
}

bool ProcessBudget::take(std::size_t bytes) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps a huge `bytes` from overflowing the sum, as `used + bytes > limit_` could.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BudgetCharge::reserve(std::size_t bytes) {
  if (bytes <= held_) return true;
  // Only the growth is charged: holding 100, a reserve of 150 takes 50.
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BudgetCharge::reset() {
  if (held_ != 0) budget_.give(held_);
  held_ = 0;
}

}  // namespace vardok
