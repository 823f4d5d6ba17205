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
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"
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

// The server's default budget: 256 MiB, or a quarter of the memory limit
// of its cgroup (v2 memory.max, v1 memory.limit_in_bytes, the smallest on
// the way up to the root) where that is smaller.
std::size_t defaultMemoryBudget();
// The same for a given memory limit (none: no limit found).
std::size_t budgetForMemoryLimit(std::optional<std::size_t> limit);
// The text of /proc/self/cgroup, empty when it cannot be read.
std::string ownCgroupFile();

// "<digits>" bytes, with an optional K, M or G (1024, 1024², 1024³) after
// them; nothing else, and no value past the size type.
std::optional<std::size_t> parseByteSize(std::string_view text);

// The budget from VARDOK_MEMORY_BUDGET when it is set, else the default.
// Fails with "VARDOK_MEMORY_BUDGET: not a size: <value>".
Result<std::size_t, std::string> memoryBudgetFromEnvironment();

// The smallest memory limit of the cgroup hierarchy that `cgroupFile`
// (the text of /proc/self/cgroup) names, read under `root` (/sys/fs/cgroup);
// none when there is no limit or it cannot be read, and for a path that
// names no directory there (one that is not absolute).
std::optional<std::size_t> cgroupMemoryLimit(std::string_view cgroupFile, const std::string& root);

// The path of a line of /proc/self/cgroup, "" for the root and without a
// trailing '/'; none for one that is not absolute or climbs with "..", as
// a cgroup outside the reader's namespace shows: it names no directory
// that could be read.
std::optional<std::string> usableCgroupPath(std::string path);

// The first line of a file, empty when it cannot be read.
std::string firstLine(const std::string& path);
// Keeps in `smallest` the smaller of it and `value`; none is no limit.
void keepSmallest(std::optional<std::size_t>& smallest, std::optional<std::size_t> value);
// The smallest of what `read` finds in the folder `root` + `dir` and in
// each folder above it up to `root` (`dir` is "" or begins with '/').
std::optional<std::size_t> smallestOnTheWayUp(
    const std::string& root, std::string dir,
    const std::function<std::optional<std::size_t>(const std::string&)>& read);

// Where one hierarchy of cgroups places this process: the folder the
// hierarchy is mounted at, the process's path in it, and whether it is the
// unified one (v2) or that of v1's controller.
struct CgroupPlace {
  std::string mount;
  std::string path;
  bool unified = false;
};

// The smallest of what `read` finds at each place that `cgroupFile` (the
// text of /proc/self/cgroup) gives under `root` (/sys/fs/cgroup): in the
// unified hierarchy, mounted alone or beside v1, and in v1's
// `v1Controller`.  A line whose path cannot be used is passed over.
std::optional<std::size_t> smallestOverCgroups(
    std::string_view cgroupFile, const std::string& root, std::string_view v1Controller,
    const std::function<std::optional<std::size_t>(const CgroupPlace&)>& read);

}  // namespace vardok
