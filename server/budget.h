// The memory budget of the whole process: what peers make the server hold
// beyond the fixed amount of each connection (fid records and names past
// a small allowance, the buffer and the record of a large message, the
// console line of one) is charged here before it is taken and given back
// when it is let go.  One budget for all connections, so that no crowd of
// them together can grow the process past it.
//
//   ProcessBudget budget(128 << 20);
//   if (!budget.take(n)) refuse();   // nothing was taken
//   ...
//   budget.give(n);
//
// Charges are relaxed atomic additions: no lock and no system call, and
// nothing at all for what the usual exchange holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>

#include "protocol/stream.h"

namespace vardok {

inline constexpr std::size_t unlimitedBudget = std::numeric_limits<std::size_t>::max();

class ProcessBudget final : public MemoryBudget {
 public:
  explicit ProcessBudget(std::size_t limit = unlimitedBudget) : limit_(limit) {}

  bool take(std::size_t bytes) noexcept override;
  void give(std::size_t bytes) noexcept override {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The capacity to reserve for `bytes` of storage whose size a peer chooses
// and which is let go while its connection lives.  The C library keeps
// the blocks of up to 1,032 bytes that a thread frees in caches of that
// thread, seven of each size in steps of 16 bytes, where neither a trim
// nor the budget reaches them; storage made to a peer's measure and freed
// again would fill those caches, one block of each size, 240 KiB a
// thread.  So such storage comes in two sizes within that range and
// otherwise past it (a string's capacity is one byte less than its
// block).  0 for what a string holds in place.
std::size_t peerSizedCapacity(std::size_t bytes);

// Gives back what it took when it goes, unless released to the caller.
class BudgetCharge {
 public:
  explicit BudgetCharge(MemoryBudget& budget) : budget_(budget) {}
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { reset(); }

  // Charges up to `bytes` in all; false, with nothing more taken, when the
  // budget refuses.
  [[nodiscard]] bool reserve(std::size_t bytes);
  void reset();

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace vardok
