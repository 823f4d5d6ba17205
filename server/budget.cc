#include "server/budget.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "protocol/transcript.h"

namespace vardok {
namespace {

constexpr std::size_t plainDefault = std::size_t{256} << 20;
// A v1 cgroup without a limit reports a number near 2^63.
constexpr std::size_t noLimitAbove = std::size_t{1} << 62;

}  // namespace

std::string firstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

void keepSmallest(std::optional<std::size_t>& smallest, std::optional<std::size_t> value) {
  if (value && (!smallest || *value < *smallest)) smallest = value;
}

std::optional<std::size_t> smallestOnTheWayUp(
    const std::string& root, std::string dir,
    const std::function<std::optional<std::size_t>(const std::string&)>& read) {
  std::optional<std::size_t> smallest;
  for (;;) {
    keepSmallest(smallest, read(root + dir));
    if (dir.empty()) return smallest;
    dir.erase(dir.rfind('/'));  // every path here begins with '/'
  }
}

std::optional<std::string> usableCgroupPath(std::string path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if ((path + "/").find("/../") != std::string::npos) return std::nullopt;
  return path;
}

bool ProcessBudget::take(std::size_t bytes) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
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

std::optional<std::size_t> parseByteSize(std::string_view text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result digits = std::from_chars(text.data(), end, value);
  if (digits.ec != std::errc() || digits.ptr == text.data()) return std::nullopt;
  std::string_view unit(digits.ptr, static_cast<std::size_t>(end - digits.ptr));
  unsigned shift = 0;
  if (unit == "K")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (!unit.empty())
    return std::nullopt;
  if (value > (std::numeric_limits<std::size_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

std::optional<std::size_t> smallestOverCgroups(
    std::string_view cgroupFile, const std::string& root, std::string_view v1Controller,
    const std::function<std::optional<std::size_t>(const CgroupPlace&)>& read) {
  std::optional<std::size_t> smallest;
  std::string v1 = ",";
  v1.append(v1Controller).append(",");
  std::string v1Mount = root;
  v1Mount.append("/").append(v1Controller);
  std::istringstream lines{std::string(cgroupFile)};
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"; the path is "/" for the root.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::optional<std::string> path = usableCgroupPath(line.substr(second + 1));
    if (!path) continue;        // no limit found there: the default stands
    if (controllers.empty()) {  // the unified hierarchy, mounted alone or beside v1
      keepSmallest(smallest, read({root, *path, true}));
      keepSmallest(smallest, read({root + "/unified", *path, true}));
    } else if (("," + controllers + ",").find(v1) != std::string::npos) {
      keepSmallest(smallest, read({v1Mount, *path, false}));
    }
  }
  return smallest;
}

std::optional<std::size_t> cgroupMemoryLimit(std::string_view cgroupFile, const std::string& root) {
  return smallestOverCgroups(cgroupFile, root, "memory", [](const CgroupPlace& at) {
    const std::string file = at.unified ? "/memory.max" : "/memory.limit_in_bytes";
    return smallestOnTheWayUp(
        at.mount, at.path, [&file](const std::string& dir) -> std::optional<std::size_t> {
          const std::optional<std::size_t> limit = parseByteSize(firstLine(dir + file));
          if (limit && *limit < noLimitAbove) return limit;
          return std::nullopt;
        });
  });
}

std::size_t budgetForMemoryLimit(std::optional<std::size_t> limit) {
  if (limit && *limit / 4 < plainDefault) return *limit / 4;
  return plainDefault;
}

std::string ownCgroupFile() {
  std::ifstream f("/proc/self/cgroup");
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::size_t defaultMemoryBudget() {
  return budgetForMemoryLimit(cgroupMemoryLimit(ownCgroupFile(), "/sys/fs/cgroup"));
}

Result<std::size_t, std::string> memoryBudgetFromEnvironment() {
  // Read once at start, before any other thread runs.
  const char* set = std::getenv("VARDOK_MEMORY_BUDGET");  // NOLINT(concurrency-mt-unsafe)
  if (set == nullptr) return defaultMemoryBudget();
  const std::optional<std::size_t> bytes = parseByteSize(set);
  if (!bytes) return "VARDOK_MEMORY_BUDGET: not a size: " + escapedText(set);
  return *bytes;
}

}  // namespace vardok
