#include "server/limits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/decimal.h"
#include "protocol/transcript.h"
#include "server/admission.h"
#include "server/cgroups.h"

namespace vardok {
namespace {

constexpr std::size_t plainBudget = std::size_t{256} << 20;
// Descriptors kept out of the cap: the standard streams, the listener, and
// room for what the system opens on the process's behalf.
constexpr rlim_t descriptorMargin = 8;

// The decimal number at the start of `text`, none without one.
std::optional<std::size_t> leadingNumber(std::string_view text) {
  const std::optional<LeadingDecimal> n = leadingDecimal(text);
  if (!n || n->value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(n->value);
}

std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// `n` in decimal, its digits in groups of three: "3,712".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The number after the line start `name` ("Threads:") of a /proc text.
std::optional<std::size_t> statusField(const std::string& status, std::string_view name) {
  std::string_view text(status);
  std::size_t at = 0;
  while (text.substr(at, name.size()) != name) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::size_t from = at + name.size();
  while (from < status.size() && (status[from] == ' ' || status[from] == '\t')) ++from;
  return leadingNumber(std::string_view(status).substr(from));
}

}  // namespace

// The tasks (threads) whose real uid is `uid`, as RLIMIT_NPROC counts them
// where /proc shows them all.  In a pid namespace /proc shows its own
// tasks alone, while the kernel counts the user's tasks in every one, so
// that there the count is low and the tasks left too many: the cgroup's
// pids limit, read beside it, is what binds in a container.
std::size_t tasksOfUser(uid_t uid) {
  std::size_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  // A stream of its own: readdir is safe beside other threads.
  while (const dirent* e = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/status");
    std::stringstream text;
    text << f.rdbuf();
    const std::string status = text.str();
    if (statusField(status, "Uid:") != std::optional<std::size_t>(uid)) continue;
    tasks += statusField(status, "Threads:").value_or(1);
  }
  ::closedir(proc);
  return tasks;
}

namespace {

// The tasks of the whole machine: the fourth field of /proc/loadavg,
// "running/total".
std::optional<std::size_t> machineTasks() {
  const std::string line = firstLine("/proc/loadavg");
  const std::size_t slash = line.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return leadingNumber(std::string_view(line).substr(slash + 1));
}

// Whether this process runs in the initial user namespace, whose file
// has a fixed inode number (PROC_USER_INIT_INO); a kernel without user
// namespaces has no file, and only that one.
bool inInitialUserNamespace() {
  constexpr ino_t initialUserNamespace = 0xEFFFFFFD;
  struct stat st {};
  if (::stat("/proc/self/ns/user", &st) != 0) return errno == ENOENT;
  return st.st_ino == initialUserNamespace;
}

// The effective capabilities of this process, the hexadecimal mask after
// "CapEff:" in /proc/self/status; none when it cannot be read.
std::uint64_t effectiveCapabilities() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    constexpr std::string_view name = "CapEff:";
    if (line.compare(0, name.size(), name) != 0) continue;
    std::size_t from = name.size();
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    std::uint64_t caps = 0;
    (void)std::from_chars(line.data() + from, line.data() + line.size(), caps, 16);
    return caps;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> tasksLeft() {
  std::optional<std::size_t> left;
  rlimit r{};
  if (heldToTaskLimit(inInitialUserNamespace(), ::getuid(), effectiveCapabilities()) &&
      ::getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    keepSmallest(left, less(static_cast<std::size_t>(r.rlim_cur), tasksOfUser(::getuid())));
  keepSmallest(left, cgroupTasksLeft(ownCgroupFile(), "/sys/fs/cgroup"));
  const std::optional<std::size_t> running = machineTasks();
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    const std::optional<std::size_t> max = leadingNumber(firstLine(path));
    if (max) keepSmallest(left, less(*max, running.value_or(0)));
  }
  return left;
}

namespace {

// Maps that may still be made: vm.max_map_count less those of this
// process and room for the allocator's arenas (at most eight per core, a
// few maps each).
std::optional<std::size_t> mapsLeft() {
  const std::optional<std::size_t> max = leadingNumber(firstLine("/proc/sys/vm/max_map_count"));
  if (!max) return std::nullopt;
  std::ifstream f("/proc/self/maps");
  std::size_t own = 0;
  for (std::string line; std::getline(f, line);) ++own;
  const std::size_t arenas = std::size_t{8} * std::max(1u, std::thread::hardware_concurrency());
  return less(*max, own + 4 * arenas);
}

}  // namespace

std::optional<std::size_t> descriptorsLeft() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1;
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised{r.rlim_max, r.rlim_max};
    // An unlimited hard limit cannot be the soft one; the soft one then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return r.rlim_cur > descriptorMargin ? static_cast<std::size_t>(r.rlim_cur - descriptorMargin)
                                       : 1;
}

namespace {

std::optional<std::size_t> memoryLimit() {
  std::optional<std::size_t> limit = cgroupMemoryLimit(ownCgroupFile(), "/sys/fs/cgroup");
  if (limit) return limit;
  std::ifstream f("/proc/meminfo");
  std::stringstream text;
  text << f.rdbuf();
  const std::optional<std::size_t> kib = statusField(text.str(), "MemTotal:");
  if (kib) return *kib * 1024;
  return std::nullopt;
}

}  // namespace

bool heldToTaskLimit(bool initialUserNamespace, unsigned realUid, std::uint64_t effectiveCaps) {
  constexpr std::uint64_t sysAdmin = std::uint64_t{1} << 21;     // CAP_SYS_ADMIN
  constexpr std::uint64_t sysResource = std::uint64_t{1} << 24;  // CAP_SYS_RESOURCE
  if (!initialUserNamespace) return true;
  return realUid != 0 && (effectiveCaps & (sysAdmin | sysResource)) == 0;
}

ConnectionCap capFromLimits(const MachineLimits& limits) {
  ConnectionCap cap{unlimitedConnections, "none"};
  auto consider = [&cap](std::optional<std::size_t> connections, std::string_view name) {
    if (connections && *connections < cap.connections) cap = {*connections, name};
  };
  consider(limits.descriptors, "descriptors");
  if (limits.tasks) consider(less(*limits.tasks, spareThreads), "tasks");
  if (limits.maps) consider(*limits.maps / connectionMaps, "memory maps");
  if (limits.memory) consider(less(*limits.memory, limits.budget) / connectionCostBytes, "memory");
  cap.connections = std::max<std::size_t>(cap.connections, 1);
  return cap;
}

ConnectionCap capBesideTasks(const MachineLimits& limits) {
  MachineLimits others = limits;
  others.tasks.reset();
  return capFromLimits(others);
}

ConnectionCap capWithTasks(ConnectionCap besideTasks, std::optional<std::size_t> tasks) {
  if (!tasks || less(*tasks, spareThreads) >= besideTasks.connections) return besideTasks;
  return {std::max<std::size_t>(less(*tasks, spareThreads), 1), "tasks"};
}

std::size_t capAfterShortage(std::size_t ceiling, std::size_t held,
                             std::optional<std::size_t> tasks) {
  if (!tasks) return ceiling;
  return std::min(ceiling, std::max(less(*tasks, spareThreads), held + 1));
}

std::optional<std::size_t> tasksToUse() {
  const std::optional<std::size_t> left = tasksLeft();
  if (!left) return std::nullopt;
  std::ifstream f("/proc/self/status");
  std::stringstream text;
  text << f.rdbuf();
  const std::size_t own = statusField(text.str(), "Threads:").value_or(1);
  return *left + less(own, 1);
}

MachineLimits machineLimits(std::size_t budget) {
  MachineLimits limits;
  limits.descriptors = descriptorsLeft();
  limits.tasks = tasksLeft();
  limits.maps = mapsLeft();
  limits.memory = memoryLimit();
  limits.budget = budget;
  return limits;
}

std::string capLine(const ConnectionCap& cap) {
  if (cap.connections == unlimitedConnections) return "serving connections without a cap";
  return "serving at most " + grouped(cap.connections) +
         (cap.connections == 1 ? " connection (" : " connections (") + std::string(cap.limit) + ")";
}

std::optional<std::string> budgetOverMemoryLine(const MachineLimits& limits) {
  if (!limits.memory || *limits.memory > limits.budget) return std::nullopt;
  return "the memory budget (" + grouped(limits.budget) +
         " bytes) is not below the memory limit (" + grouped(*limits.memory) +
         " bytes): it leaves the connections no memory of their own";
}

std::optional<std::size_t> parseByteSize(std::string_view text) {
  const std::optional<LeadingDecimal> digits = leadingDecimal(text);
  if (!digits) return std::nullopt;
  const std::string_view unit = digits->rest;
  unsigned shift = 0;
  if (unit == "K")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (!unit.empty())
    return std::nullopt;
  if (digits->value > (std::numeric_limits<std::size_t>::max() >> shift)) return std::nullopt;
  return static_cast<std::size_t>(digits->value) << shift;
}

std::size_t budgetForMemoryLimit(std::optional<std::size_t> limit) {
  if (limit && *limit / 4 < plainBudget) return *limit / 4;
  return plainBudget;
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
