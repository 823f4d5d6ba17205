/*
 * Charges bytes to a shared limit with a compare-and-swap loop; a BudgetCharge asks only for its
 * growth.
 */
#include "server/budget.h"

namespace vardok {

bool ProcessBudget::take(std::size_t bytes) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compared by subtraction, because used + bytes could overflow.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BudgetCharge::reserve(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BudgetCharge::reset() {
  if (held_ != 0) budget_.give(held_);
  held_ = 0;
}

}  // namespace vardok
