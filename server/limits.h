// The bounds that the machine sets the server, read once at start: how
// many connections it serves at once, the smallest of what each of the
// machine's limits leaves room for, and its memory budget.
// Each connection takes a descriptor, a thread (a task of the kernel) with
// the memory maps of its stack, and memory that the budget never sees (the
// thread's kernel stack and task, its touched stack pages, the socket, the
// read-ahead and the kept record and line buffers).
//
//   const MachineLimits machine = machineLimits(budget);
//   logLine(capLine(capFromLimits(machine)));   // "serving at most 3,712 connections (memory)"
//   if (auto over = budgetOverMemoryLine(machine)) logAt(LogPriority::refusal, *over);
//   Result<std::size_t, std::string> budget = memoryBudgetFromEnvironment();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace vardok {

// A measured upper bound of what one served connection costs the machine
// beyond the budget, kernel memory included, whatever its peer does.
// Measured on Linux 7.3 (x86-64) in v1 memory cgroups of 320 MiB and
// 1 GiB, whose usage counts kernel memory too, the server alone in the
// cgroup with the default budget and its console on /dev/null, with one
// user's crowd of the worst peers of each shape, as many as its share
// (2,560 and 4,092 connections), then idle: 64 walks of 16 names whose
// length grows by one size class of the allocator a walk (23 to 1,031
// bytes), eight at a time; versions and Tauths of those lengths replacing
// one another's records on eight fids, then clunked; a Tversion, 20
// Tauths (the fid records a connection holds uncharged) and 3,000 Treads
// whose replies are never read; the same fids and then half of a 64 KiB
// Twrite; and the four mixed.  The cgroup's peak usage
// (memory.max_usage_in_bytes) grew by 41.1, 45.1, 46.7, 46.4 and 44.5 KiB
// a connection (the mix 44.0 in 1 GiB; a clang build's unread replies
// 48.0): the thread's kernel stack and
// task, its touched stack pages, the socket with the replies waiting in
// its send buffer (bounded to 8 KiB on every accepted socket; the
// kernel's default let the same crowd cost 258 KiB a connection), the
// read-ahead and the kept records.  Requests are read in place and what a
// peer makes the server keep or free comes in a few sizes only
// (peerSizedCapacity), so nothing a peer sends fills the allocator's
// per-thread caches (walks decoded into records of their own cost 285 KiB
// a connection).  What a peer sends and the server has not read waits in
// the peer's own socket and is charged to the peer.  The figure keeps
// about a tenth over the worst of them for the console's page cache and
// another compiler's frames; the memory watch (memory_watch.h) sheds what
// a shape not measured here costs past it.
inline constexpr std::size_t connectionCostBytes = std::size_t{52} << 10;

// The memory maps one connection takes: its thread's stack and the guard
// page below it.
inline constexpr std::size_t connectionMaps = 2;

// Tasks kept out of the cap.  A thread whose connection ended waits idle
// for the next one, and the accept loop hands connections to those first,
// so the threads are no more than the most connections served at once but
// for the few that are between their connection's end and their wait.
inline constexpr std::size_t spareThreads = 8;

// What each limit leaves room for, in its own unit; none where the limit
// is not set or could not be read.
struct MachineLimits {
  std::optional<std::size_t> descriptors;  // connections, beyond the server's own
  std::optional<std::size_t> tasks;        // threads that may still be started
  std::optional<std::size_t> maps;         // memory maps that may still be made
  std::optional<std::size_t> memory;       // bytes: the cgroup's limit, else the machine's
  std::size_t budget = 0;                  // bytes of the memory budget, kept out of `memory`
};

struct ConnectionCap {
  std::size_t connections = 0;
  std::string_view limit;  // "descriptors", "tasks", "memory maps", "memory"; "none"
};

// The smallest of what the limits leave room for, at least one connection.
ConnectionCap capFromLimits(const MachineLimits& limits);

// Whether the kernel holds this process to RLIMIT_NPROC when it starts a
// thread, as it decides it: not when the real uid is root of the initial
// user namespace, nor when the process has CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN there (bits of `effectiveCaps`, the mask that
// /proc/self/status calls CapEff).  Root of another user namespace, and
// what it is capable of there, count for nothing: the kernel asks the
// initial namespace.  (A root of another namespace that maps to root of
// the initial one is exempt too, but is taken as held: the namespace
// cannot tell, and the cautious side merely counts a limit that does not
// bind.)
bool heldToTaskLimit(bool initialUserNamespace, unsigned realUid, std::uint64_t effectiveCaps);

// The tasks that may still be started now, by every limit that tasks
// have (see machineLimits); none where no limit could be read.
std::optional<std::size_t> tasksLeft();

// The tasks (threads) whose real uid is `uid`, as RLIMIT_NPROC counts
// them: the Threads of every process in /proc whose real Uid it is.
std::size_t tasksOfUser(uid_t uid);

// The tasks this process may use beyond its main thread: those that every
// limit still leaves (tasksLeft), and its own other threads, which serve
// connections or wait for one; none where no limit could be read.  At
// start, with the main thread alone, it is tasksLeft; read again later, it
// differs from that figure only by what others took or freed meanwhile.
std::optional<std::size_t> tasksToUse();

// The cap with the tasks left out of `limits`: the most it comes to as
// tasks are freed.
ConnectionCap capBesideTasks(const MachineLimits& limits);
// The cap that `tasks` (see tasksToUse; none: not known, no bound) leave
// room for within `besideTasks`, and the limit that binds it; at least one.
ConnectionCap capWithTasks(ConnectionCap besideTasks, std::optional<std::size_t> tasks);

// The cap once threads start again after a thread could not: `ceiling`,
// or what `tasks` (see tasksToUse; none: not known) leave room for, where
// that is less; at least one more than the `held` connections, as a thread
// has just started.
std::size_t capAfterShortage(std::size_t ceiling, std::size_t held,
                             std::optional<std::size_t> tasks);

// Raises the soft descriptor limit to the hard one and returns how many
// connections that leaves room for, beyond the listener, the standard
// streams and a few for the system's own use; none without a limit.
std::optional<std::size_t> descriptorsLeft();

// Raises the soft descriptor limit to the hard one and reads every limit
// of this process and machine, with the memory budget `budget`.
MachineLimits machineLimits(std::size_t budget);

// "serving at most 3,712 connections (memory)", or "1 connection".
std::string capLine(const ConnectionCap& cap);

// When the budget is not below the memory limit, and so leaves the
// connections no memory of their own (the cap is then one), the line that
// says so, for the log at start as a refusal: "the memory budget (<n>
// bytes) is not below the memory limit (<m> bytes): ...".  None otherwise.
std::optional<std::string> budgetOverMemoryLine(const MachineLimits& limits);

// The server's default budget: 256 MiB, or a quarter of the memory limit
// of its cgroup (v2 memory.max, v1 memory.limit_in_bytes, the smallest on
// the way up to the root) where that is smaller.
std::size_t defaultMemoryBudget();
// The same for a given memory limit (none: no limit found).
std::size_t budgetForMemoryLimit(std::optional<std::size_t> limit);
// "<digits>" bytes, with an optional K, M or G (1024, 1024², 1024³) after
// them; nothing else, and no value past the size type.
std::optional<std::size_t> parseByteSize(std::string_view text);

// The budget from VARDOK_MEMORY_BUDGET when it is set, else the default.
// Fails with "VARDOK_MEMORY_BUDGET: not a size: <value>".
Result<std::size_t, std::string> memoryBudgetFromEnvironment();

}  // namespace vardok
