/*
 * Walks the lines of a /proc/self/cgroup text, turns each usable one into a mount and a path, and
 * reads a limit in that folder and in each one above it, since an ancestor's limit binds too. The
 * walks take the reading as a callback: the task count returns its figures through them, while the
 * memory limit collects its result in a captured variable, because it must also know which folder
 * set it. A file that cannot be read gives an empty line, which counts as no limit.
 */
#include "server/cgroups.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/decimal.h"

namespace vardok {
namespace {

// A v1 cgroup without a memory limit reports a number near 2^63.
constexpr std::size_t noLimitAbove = std::size_t{1} << 62;

// Stops at 0, where unsigned subtraction would wrap to a huge number: pids.current can exceed
// pids.max once the limit is lowered below what already runs.
std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// The number that is a cgroup file's line; none for "max" (no limit).
std::optional<std::size_t> cgroupNumber(std::string_view text) {
  const std::optional<std::uint64_t> n = wholeDecimal(text);
  if (!n || *n > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

// pids.max less pids.current in `dir`; "max" is no limit.
std::optional<std::size_t> tasksLeftIn(const std::string& dir) {
  const std::optional<std::size_t> max = cgroupNumber(firstLine(dir + "/pids.max"));
  if (!max) return std::nullopt;
  // An unreadable count is taken as 0, so the whole of pids.max then counts as left.
  return less(*max, cgroupNumber(firstLine(dir + "/pids.current")).value_or(0));
}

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
    // "/a/b" is read as "/a/b", "/a" and "", the last being `root` itself. Without a '/' in a
    // non-empty `dir`, rfind would give npos and erase would throw.
    dir.erase(dir.rfind('/'));  // every path here begins with '/'
  }
}

std::optional<std::string> usableCgroupPath(std::string path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The added '/' lets a closing ".." match as well: "/a/.." is refused, while "/a/..b" passes.
  if ((path + "/").find("/../") != std::string::npos) return std::nullopt;
  return path;
}

std::string ownCgroupFile() {
  std::ifstream f("/proc/self/cgroup");
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::optional<std::size_t> smallestOverCgroups(
    std::string_view cgroupFile, const std::string& root, std::string_view v1Controller,
    const std::function<std::optional<std::size_t>(const CgroupPlace&)>& read) {
  std::optional<std::size_t> smallest;
  // Commas on both sides make the match one of whole names: "pids" is found in ",cpu,pids," but
  // "cpu" is not in ",cpuacct,".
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
    // Only the first two colons split the line, so a path may hold colons of its own.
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
  const std::optional<CgroupMemoryBinding> binding = cgroupMemoryBinding(cgroupFile, root);
  if (!binding) return std::nullopt;
  return binding->limit;
}

std::optional<CgroupMemoryBinding> cgroupMemoryBinding(std::string_view cgroupFile,
                                                       const std::string& root) {
  std::optional<CgroupMemoryBinding> binding;
  (void)smallestOverCgroups(
      cgroupFile, root, "memory", [&binding](const CgroupPlace& at) -> std::optional<std::size_t> {
        const std::string file = at.unified ? "/memory.max" : "/memory.limit_in_bytes";
        (void)smallestOnTheWayUp(
            at.mount, at.path, [&](const std::string& dir) -> std::optional<std::size_t> {
              const std::optional<std::size_t> limit = cgroupNumber(firstLine(dir + file));
              // The strict comparison keeps the first folder found among equal limits, which
              // within one hierarchy is the deepest.
              if (limit && *limit < noLimitAbove && (!binding || *limit < binding->limit))
                binding = CgroupMemoryBinding{dir, at.unified, *limit};
              return std::nullopt;
            });
        return std::nullopt;
      });
  return binding;
}

std::optional<std::size_t> cgroupTasksLeft(std::string_view cgroupFile, const std::string& root) {
  return smallestOverCgroups(cgroupFile, root, "pids", [](const CgroupPlace& at) {
    return smallestOnTheWayUp(at.mount, at.path, tasksLeftIn);
  });
}

}  // namespace vardok
