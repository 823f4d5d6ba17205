// The parts of the process bounds in process, without sockets: the size
// and cgroup parsing of the memory budget, a MessageReader that charges a
// budget, fid tables of several connections drawing on one budget, the
// connection cap that the machine's limits leave, and the slow-down of a
// user's wrong secrets.

#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "protocol/stream.h"
#include "server/budget.h"
#include "server/cgroups.h"
#include "server/connection.h"
#include "server/limits.h"
#include "server/memory_watch.h"
#include "server/server.h"
#include "server/user_pace.h"
#include "tests/support/accepted_pair.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

TEST(ByteSize, Parses) {
  struct Case {
    const char* text;
    std::optional<std::size_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"1K", 1024},
      {"128M", std::size_t{128} << 20},
      {"3G", std::size_t{3} << 30},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1T", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {" 1M", std::nullopt},
      {"1M ", std::nullopt},
      {"1m", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^64 bytes
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseByteSize(c.text), c.bytes);
  }
}

// A cgroup tree under a folder of the test's own in the scratch folder.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::newScratchFolder("cgroup");
    ASSERT_NE(root_, "");
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  // Writes `text` and a newline as the file at `path`, in place of any
  // file that a case wrote there before.
  void put(const std::string& path, const std::string& text) {
    const std::filesystem::path file(root_ + path);
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::remove(file);
    EXPECT_EQ(test::writeNewFile(file, text + "\n"), "");
  }
  std::string root_;
};

TEST_F(CgroupTree, SmallestLimitOnTheWayUp) {
  put("/memory.max", "max");  // the unified hierarchy alone
  put("/a/memory.max", "1073741824");
  put("/a/b/memory.max", "max");
  EXPECT_EQ(cgroupMemoryLimit("0::/a/b\n", root_), std::size_t{1} << 30);
  EXPECT_EQ(cgroupMemoryLimit("0::/\n", root_), std::nullopt);
  // v1 beside the unified one: "no limit" is a number near 2^63.
  put("/memory/memory.limit_in_bytes", "9223372036854771712");
  put("/memory/x/memory.limit_in_bytes", "536870912");
  EXPECT_EQ(cgroupMemoryLimit("4:memory:/\n0::/\n", root_), std::nullopt);
  EXPECT_EQ(cgroupMemoryLimit("4:cpu,memory:/x\n0::/a/b\n", root_), std::size_t{512} << 20);
  EXPECT_EQ(cgroupMemoryLimit("4:cpu:/x\n", root_), std::nullopt);
  EXPECT_EQ(cgroupMemoryLimit("0::/missing\n", root_), std::nullopt);
  // Two numeric limits on the way up: the smaller binds, wherever it is.
  put("/a/b/c/memory.max", "2147483648");
  EXPECT_EQ(cgroupMemoryLimit("0::/a/b/c\n", root_), std::size_t{1} << 30);
  put("/a/b/c/memory.max", "268435456");
  EXPECT_EQ(cgroupMemoryLimit("0::/a/b/c/\n", root_), std::size_t{256} << 20);
}

// Where the process's own view of the tree begins, its limits bind too: a
// container's cgroup namespace shows its cgroup as "/", and its limits lie
// at the root of the mount; a hybrid host mounts the unified hierarchy at
// "unified" beside v1's controllers.
TEST_F(CgroupTree, LimitsAtTheRootOfTheViewAndBesideV1) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    const char* cgroupFile;
    std::optional<std::size_t> memory;
    std::optional<std::size_t> tasks;
  };
  const Case cases[] = {
      {"the unified root itself",
       {{"/memory.max", "536870912"}, {"/pids.max", "100"}, {"/pids.current", "10"}},
       "0::/\n",
       512 * MiB,
       90},
      {"the unified root above a cgroup without limits",
       {{"/memory.max", "536870912"},
        {"/pids.max", "100"},
        {"/pids.current", "10"},
        {"/a/memory.max", "max"},
        {"/a/pids.max", "max"}},
       "0::/a\n",
       512 * MiB,
       90},
      {"v1's roots",
       {{"/memory/memory.limit_in_bytes", "268435456"},
        {"/pids/pids.max", "50"},
        {"/pids/pids.current", "5"}},
       "8:pids:/\n4:memory:/\n",
       256 * MiB,
       45},
      {"hybrid: the unified hierarchy beside v1",
       {{"/memory/memory.limit_in_bytes", "9223372036854771712"},
        {"/pids/pids.max", "max"},
        {"/unified/memory.max", "max"},
        {"/unified/a/memory.max", "134217728"},
        {"/unified/a/pids.max", "30"},
        {"/unified/a/pids.current", "3"}},
       "8:pids:/\n4:memory:/\n0::/a\n",
       128 * MiB,
       27},
      {"hybrid: the unified root",
       {{"/unified/memory.max", "134217728"},
        {"/unified/pids.max", "30"},
        {"/unified/pids.current", "3"}},
       "4:memory:/\n0::/\n",
       128 * MiB,
       27},
  };
  int tree = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A tree of its own for each case, under the fixture's folder.
    std::string dir = "/";
    dir += std::to_string(++tree);
    for (const auto& [file, text] : c.files) put(std::string(dir).append(file), text);
    const std::string root = root_ + dir;
    EXPECT_EQ(cgroupMemoryLimit(c.cgroupFile, root), c.memory);
    EXPECT_EQ(cgroupTasksLeft(c.cgroupFile, root), c.tasks);
  }
}

// Paths that name no directory under the root are no limit, never a
// failure: the default stands.
TEST_F(CgroupTree, UnusablePathsAreNoLimit) {
  put("/memory.max", "1073741824");
  put("/memory/memory.limit_in_bytes", "1073741824");
  put("/pids.max", "100");
  for (const char* file : {"0::a/b\n", "0::\n", "4:memory:x\n", "0::/..\n", "0::/../x\n",
                           "4:memory:/a/../..\n", "garbage\n", "0:\n", "::\n"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(cgroupMemoryLimit(file, root_), std::nullopt);
    EXPECT_EQ(cgroupTasksLeft(file, root_), std::nullopt);
  }
}

// The budget is a quarter of the memory limit, at most 256 MiB.
TEST(DefaultBudget, AQuarterOfTheMemoryLimit) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  EXPECT_EQ(budgetForMemoryLimit(std::nullopt), 256 * MiB);
  EXPECT_EQ(budgetForMemoryLimit(320 * MiB), 80 * MiB);
  EXPECT_EQ(budgetForMemoryLimit(1024 * MiB), 256 * MiB);
  EXPECT_EQ(budgetForMemoryLimit(64ull << 30), 256 * MiB);
  EXPECT_EQ(budgetForMemoryLimit(0), 0u);
}

// pids.max less pids.current, the smallest on the way up, in the unified
// hierarchy and in v1's pids controller.
TEST_F(CgroupTree, TasksLeftOnTheWayUp) {
  put("/pids.max", "max");
  put("/a/pids.max", "600");
  put("/a/pids.current", "100");
  put("/a/b/pids.max", "max");
  put("/a/b/pids.current", "40");
  EXPECT_EQ(cgroupTasksLeft("0::/a/b\n", root_), 500u);
  put("/a/b/pids.max", "450");
  EXPECT_EQ(cgroupTasksLeft("0::/a/b\n", root_), 410u);
  EXPECT_EQ(cgroupTasksLeft("0::/\n", root_), std::nullopt);
  put("/pids/x/pids.max", "50");
  put("/pids/x/pids.current", "60");  // over its limit already: none left
  EXPECT_EQ(cgroupTasksLeft("8:pids:/x\n0::/a/b\n", root_), 0u);
  EXPECT_EQ(cgroupTasksLeft("8:memory:/x\n", root_), std::nullopt);
}

// The cap is the smallest of what each limit leaves, and names it.
TEST(ConnectionCapOf, TheSmallestLimitBinds) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    MachineLimits limits;
    std::size_t connections;
    std::string_view limit;
  };
  const std::size_t memoryFor1000 = 1000 * connectionCostBytes;
  const Case cases[] = {
      {"nothing known", {}, unlimitedConnections, "none"},
      {"descriptors alone",
       {19992, std::nullopt, std::nullopt, std::nullopt, 0},
       19992,
       "descriptors"},
      {"tasks, less the spare threads",
       {8184, 600, std::nullopt, std::nullopt, 0},
       600 - spareThreads,
       "tasks"},
      {"tasks that leave no room", {8184, 5, std::nullopt, std::nullopt, 0}, 1, "tasks"},
      {"memory maps, two per connection",
       {8184, 100000, 10000, std::nullopt, 0},
       5000,
       "memory maps"},
      {"memory less the budget",
       {8184, 100000, 65530, memoryFor1000 + 80 * MiB, 80 * MiB},
       1000,
       "memory"},
      {"a budget past the memory", {8184, 100000, 65530, 64 * MiB, 80 * MiB}, 1, "memory"},
      {"320 MiB with its default budget",
       {8184, 100000, 65530, 320 * MiB, budgetForMemoryLimit(320 * MiB)},
       240 * MiB / connectionCostBytes,
       "memory"},
      {"24 GiB: the descriptors bind",
       {19992, 32000, 65000, std::size_t{24} << 30, 256 * MiB},
       19992,
       "descriptors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConnectionCap cap = capFromLimits(c.limits);
    EXPECT_EQ(cap.connections, c.connections);
    EXPECT_EQ(cap.limit, c.limit);
  }
  EXPECT_EQ(capLine({3712, "memory"}), "serving at most 3,712 connections (memory)");
  EXPECT_EQ(capLine({999, "tasks"}), "serving at most 999 connections (tasks)");
  EXPECT_EQ(capLine({1, "tasks"}), "serving at most 1 connection (tasks)");
  EXPECT_EQ(capLine({1234567, "descriptors"}),
            "serving at most 1,234,567 connections (descriptors)");
}

// RLIMIT_NPROC holds a process as the kernel decides it when a thread
// starts: root of the initial user namespace and the capabilities held
// there exempt it; root of another namespace does not.
TEST(TaskLimit, HoldsAsTheKernelDecides) {
  constexpr std::uint64_t sysAdmin = std::uint64_t{1} << 21, sysResource = std::uint64_t{1} << 24;
  constexpr std::uint64_t netAdmin = std::uint64_t{1} << 12, all = (std::uint64_t{1} << 41) - 1;
  struct Case {
    const char* what;
    bool initialNamespace;
    unsigned uid;
    std::uint64_t caps;
    bool held;
  } cases[] = {
      {"root", true, 0, all, false},
      {"root without capabilities", true, 0, 0, false},
      {"a user", true, 1000, 0, true},
      {"a user with CAP_SYS_RESOURCE", true, 1000, sysResource, false},
      {"a user with CAP_SYS_ADMIN", true, 1000, sysAdmin, false},
      {"a user with other capabilities", true, 1000, all & ~(sysAdmin | sysResource), true},
      {"a user with CAP_NET_ADMIN", true, 1000, netAdmin, true},
      {"root of another user namespace", false, 0, all, true},
      {"a user of another user namespace", false, 1000, sysResource, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heldToTaskLimit(c.initialNamespace, c.uid, c.caps), c.held) << c.what;
  }
}

// A budget that is not below the memory limit leaves the connections no
// memory of their own: the cap is one, and a line says why.
TEST(ConnectionCapOf, ABudgetNotBelowTheMemoryIsSaid) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::optional<std::size_t> memory;
    std::size_t budget;
    bool said;
  } cases[] = {
      {"below", 64 * MiB + 1, 64 * MiB, false},
      {"equal", 64 * MiB, 64 * MiB, true},
      {"above", 64 * MiB, 80 * MiB, true},
      {"no memory limit known", std::nullopt, 80 * MiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MachineLimits limits{8184, 100000, 65530, c.memory, c.budget};
    EXPECT_EQ(budgetOverMemoryLine(limits).has_value(), c.said);
    if (c.said) {
      EXPECT_EQ(capFromLimits(limits).connections, 1u);
    }
  }
  EXPECT_EQ(budgetOverMemoryLine({8184, 100000, 65530, 64 * MiB, 80 * MiB}),
            "the memory budget (83,886,080 bytes) is not below the memory limit (67,108,864 "
            "bytes): it leaves the connections no memory of their own");
}

// The tasks that RLIMIT_NPROC holds against the user are counted from the
// status files in /proc, whose fields stand after a tab: the threads of
// this process are among them.
TEST(TasksOfUser, CountsTheThreadsOfThisProcess) {
  std::latch letGo(1);
  std::vector<std::thread> waiting(10);
  for (std::thread& t : waiting) t = std::thread([&letGo] { letGo.wait(); });
  std::size_t own = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++own;
  const std::size_t counted = tasksOfUser(::getuid());
  letGo.count_down();
  for (std::thread& t : waiting) t.join();
  EXPECT_GE(own, 11u);
  EXPECT_GE(counted, own) << "the user's tasks leave out this process's " << own << " threads";
}

// The tasks left are counted against every task of the machine, those of
// this process among them, under threads-max and pid_max alike.
TEST(TasksLeft, LessTheTasksOfTheWholeMachine) {
  std::optional<std::size_t> machineMax;
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    std::ifstream f(path);
    std::size_t max = 0;
    if (f >> max) machineMax = std::min(machineMax.value_or(max), max);
  }
  if (!machineMax) GTEST_SKIP() << "neither threads-max nor pid_max can be read";
  constexpr std::size_t kHeld = 64;
  std::latch letGo(1);
  std::vector<std::thread> waiting(kHeld);
  for (std::thread& t : waiting) t = std::thread([&letGo] { letGo.wait(); });
  const std::optional<std::size_t> left = tasksLeft();
  letGo.count_down();
  for (std::thread& t : waiting) t.join();
  ASSERT_TRUE(left.has_value());
  EXPECT_LE(*left, *machineMax - (kHeld + 1))
      << "the " << kHeld + 1 << " threads of this process were not counted against " << *machineMax;
}

// capAfterShortage(ceiling, held, tasksToUse()) in a child process that
// runs as a uid of its own, whose one task is the child, under a task
// limit of `nproc` (RLIMIT_NPROC): so the tasks to use are nproc - 1 at
// most.  None where
// the child could not be set up.
std::optional<std::size_t> capAfterShortageWithTasks(rlim_t nproc, std::size_t ceiling,
                                                     std::size_t held) {
  const uid_t ownUid = test::freshUid();  // no account and no other process has it
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  UniqueFd in(fds[0]), out(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const rlimit limit{nproc, nproc};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(ownUid, ownUid, ownUid) != 0 || ::setresuid(ownUid, ownUid, ownUid) != 0)
      ::_exit(1);
    const std::size_t cap = capAfterShortage(ceiling, held, tasksToUse());
    ::_exit(::write(out.get(), &cap, sizeof cap) == sizeof cap ? 0 : 1);
  }
  out.reset();
  std::size_t cap = 0;
  const ssize_t got = ::read(in.get(), &cap, sizeof cap);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof cap) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return cap;
}

// Once a thread starts again the cap comes back to what the tasks to use
// allow (those of the connections held among them), never past its
// ceiling, and always to at least one more than is held, so that a new
// peer is admitted however few tasks are spare.
TEST(CapAfterShortage, AtLeastOneMoreThanHeldAndNeverPastTheCeiling) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run a child as a uid of its own", {test::freshUid()}));
  struct Case {
    const char* what;
    rlim_t nproc;
    std::size_t ceiling, held, cap;
  } cases[] = {
      {"3 tasks left, fewer than the spare threads", 4, 100, 10, 11},
      {"no task left", 1, 100, 10, 11},
      {"12 tasks to use: 4 beyond the spare threads", 13, 100, 2, 4},
      {"12 tasks to use, 10 held: one more than is held", 13, 100, 10, 11},
      {"plenty left: the ceiling", 1000, 100, 10, 100},
      {"the ceiling is what is held", 4, 10, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::size_t> cap = capAfterShortageWithTasks(c.nproc, c.ceiling, c.held);
    ASSERT_TRUE(cap.has_value()) << "the child could not take a uid of its own";
    EXPECT_EQ(*cap, c.cap) << c.held << " held";
  }
}

// The descriptors are counted from the hard limit: a service started with
// a soft limit of 64 under a hard one of thousands (the usual 1,024 of
// 524,288) serves thousands, not 56.  The soft limit stays raised.
TEST(DescriptorCap, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0) << errnoText(errno);
  if (was.rlim_max == RLIM_INFINITY || was.rlim_max < 128)
    GTEST_SKIP() << "the hard descriptor limit is " << was.rlim_max;
  const rlimit low{64, was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << errnoText(errno);
  const std::optional<std::size_t> cap = descriptorsLeft();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0) << errnoText(errno);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0) << errnoText(errno);
  EXPECT_EQ(raised.rlim_cur, was.rlim_max);
  EXPECT_EQ(cap, std::optional<std::size_t>(was.rlim_max - 8))
      << "the hard limit less the margin of 8";
}

// A stream of given bytes, handed out in pieces of at most 4 KiB.
class BytesStream final : public Stream {
 public:
  explicit BytesStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override {
    const std::size_t k = std::min({n, std::size_t{4096}, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf);
    pos_ += k;
    return k;
  }
  Status writeAll(std::span<const std::uint8_t>) override { return {}; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

Bytes writeOf(std::size_t dataBytes) {
  Message w = test::request(Twrite, 2);
  w.data.assign(dataBytes, 'x');
  Result<Bytes, CodecError> b = encodeMessage(w);
  EXPECT_TRUE(b.ok());
  return b.ok() ? b.value() : Bytes();
}

// The reader charges a large message's buffer as it grows (an allocated
// one at its whole room, whatever the message's size) and its record once
// more, gives the buffer's part back once decoded and the record's on
// release, and refuses what the budget cannot hold.
TEST(ReaderBudget, ChargesLargeMessagesOnly) {
  struct Case {
    const char* name;
    std::size_t data;  // the Twrite's data bytes
    std::size_t limit;
    bool read;
  };
  const std::size_t small = 200, mid = 5000, large = 300000;
  const Case cases[] = {
      {"fits the read-ahead: never charged", small, 0, true},
      {"a buffer of its own, allocated", mid, 8192 + mid + 23, true},
      {"room for the message twice, not for the allocated room", mid, 2 * (mid + 23), false},
      {"a mapped buffer", large, 2 * (large + 23), true},
      {"no room for the buffer", large, large / 2, false},
      {"room for the buffer, not the record", large, large + large / 2, false},
      {"no room for an allocated buffer", mid, mid / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = writeOf(c.data);
    ProcessBudget budget(c.limit);
    {
      BytesStream s(bytes);
      MessageReader in(s, true, &budget);
      Message m;
      Status st = in.read(m);
      ASSERT_EQ(st.ok(), c.read) << (st.ok() ? "" : st.error().text());
      if (!c.read) {
        EXPECT_TRUE(st.error().isOverBudget());
        EXPECT_EQ(st.error().text(), "memory budget");
        EXPECT_EQ(budget.used(), 0u);
        continue;
      }
      EXPECT_EQ(m.data.size(), c.data);
      const std::size_t charged = bytes.size() > MessageReader::capacity ? bytes.size() : 0;
      EXPECT_EQ(in.recordCharge(), charged);
      EXPECT_EQ(budget.used(), charged);
      in.release(m);
      EXPECT_EQ(in.recordCharge(), 0u);
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(m.data.capacity(), 0u);
      // What is left unreleased goes back with the reader.
      BytesStream again(bytes);
      MessageReader other(again, true, &budget);
      ASSERT_TRUE(other.read(m));
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

// Read in place, a large message costs its buffer alone, kept while the
// view lives: until release() or the next read, which lets it go first.
TEST(ReaderBudget, AMessageReadInPlaceHoldsItsBufferAlone) {
  struct Case {
    const char* name;
    std::size_t data;
    std::size_t held;  // what the budget holds while the view lives
  };
  const Case cases[] = {
      {"fits the read-ahead", 200, 0},
      {"an allocated buffer, at its whole room", 5000, 8192},
      {"a mapped buffer", 300000, 300000 + 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = writeOf(c.data);
    const Bytes next = writeOf(1);
    bytes.insert(bytes.end(), next.begin(), next.end());
    ProcessBudget budget;
    BytesStream s(bytes);
    MessageReader in(s, true, &budget);
    MessageView v;
    ASSERT_TRUE(in.read(v));
    EXPECT_EQ(v.type, Twrite);
    EXPECT_EQ(v.data.size(), c.data);
    EXPECT_TRUE(std::all_of(v.data.begin(), v.data.end(), [](std::uint8_t b) { return b == 'x'; }));
    EXPECT_EQ(budget.used(), c.held);
    EXPECT_EQ(in.recordCharge(), c.held == 0 ? 0 : c.data + 23);
    ASSERT_TRUE(in.read(v));
    EXPECT_EQ(v.data.size(), 1u);
    EXPECT_EQ(budget.used(), 0u) << "the next read let the buffer go";
    EXPECT_EQ(in.recordCharge(), 0u);
  }
}

TEST(ReaderBudget, WithoutABudgetNothingIsRefused) {
  const Bytes bytes = writeOf(300000);
  BytesStream s(bytes);
  Result<Message> m = readMessage(s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m.value().data.size(), 300000u);
}

// The Tauth of a 1,000-byte user name on `afid`: its reply's ename, or ""
// when accepted.
std::string authOf(Connection& c, std::uint32_t afid) {
  Message auth = test::request(Tauth, 1);
  auth.afid = afid;
  auth.uname.assign(1000, 'u');
  Message r = c.answer(auth);
  return r.type == Rauth ? "" : r.ename;
}

// Two connections draw on one budget: past their allowance, what one holds
// the other cannot have, and a clunk or a connection's end gives it back.
TEST(FidBudget, ConnectionsShareTheBudget) {
  Server server([](std::string_view) {}, ServerLimits{std::size_t{64} << 10});
  std::uint32_t first = 0;
  {
    Connection a(server.services());
    while (authOf(a, first).empty()) ++first;
    EXPECT_EQ(authOf(a, first), "too many fids");
    EXPECT_GT(first, 50u);  // the budget and the allowance, some 1,200 bytes a record
    EXPECT_LT(first, 70u);
    EXPECT_LE(server.budget().used(), server.budget().limit());
    {
      Connection b(server.services());
      std::uint32_t second = 0;
      while (authOf(b, second).empty()) ++second;
      EXPECT_LE(second, 4u) << "b has only its allowance left";
      Message clunk = test::request(Tclunk, 1);
      clunk.fid = 0;
      EXPECT_EQ(a.answer(clunk).type, Rclunk);
      EXPECT_EQ(authOf(b, second), "") << "a's clunk made room for b";
    }
    EXPECT_EQ(authOf(a, first + 1), "") << "b's end gave its part back";
  }
  EXPECT_EQ(server.budget().used(), 0u);
}

// A message that the budget cannot hold closes its connection with one log
// line; one that it can is answered, and everything is given back.
TEST(ServerBudget, AMessagePastTheBudgetClosesItsConnection) {
  Server server([](std::string_view) {}, ServerLimits{std::size_t{100} << 10});
  test::AcceptedPair pair = test::acceptedPair(server.admission());
  UniqueFd& peer = pair.client;
  test::CaptureStderr log;
  std::thread serving(
      [&server, conn = std::move(pair.server)]() mutable { server.handle(std::move(conn)); });
  FdStream s(peer.get());
  Message w = test::request(Twrite, 2);
  w.fid = 9;  // a plain fid: the bytes are counted and dropped
  w.data.assign(30000, 'x');
  ASSERT_TRUE(writeMessage(s, w));
  Result<Message> r = readMessage(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r.value().count, 30000u) << "its buffer, 30 KB, fits";
  w.data.assign(101500, 'x');  // its buffer fits, not the room for its line beside it
  ASSERT_TRUE(writeMessage(s, w));
  r = readMessage(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEndOfStream()) << r.error().text();
  serving.join();
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, " connection closed: memory budget\n"), 1) << text;
  EXPECT_EQ(test::countOf(text, "\n"), 1) << text;
  EXPECT_EQ(server.budget().used(), 0u);
}

// A Twalk of 16 names of 256 bytes: 4,145 bytes, past the read-ahead, and
// a console line four times as long, each name's bytes escaped.
Message longNamedWalk() {
  Message walk = test::request(Twalk, 6);
  walk.fid = 1;
  walk.newfid = 2;
  for (int i = 0; i < 16; ++i) walk.wname.push_back(std::string(256, static_cast<char>(0x80 + i)));
  return walk;
}

// A message past the read-ahead costs the budget its record and the room
// of its console line while it is answered, and nothing once its reply has
// gone: an idle connection holds none of it, so that later peers find the
// whole budget.  A line that the budget cannot hold is not made: the
// message ends its connection as one past the budget does.
TEST(ServerBudget, ALargeMessageAndItsLineAreHeldWhileItIsAnswered) {
  Message write = test::request(Twrite, 2);
  write.fid = 9;  // a plain fid: the bytes are counted and dropped
  write.data.assign(30000, 'x');
  Message version = test::request(Tversion, NOTAG);
  version.msize = 8192;
  version.version.assign(5000, 'v');
  const Message walk = longNamedWalk();
  struct Case {
    const char* what;
    Message m;
    std::size_t budget;
    bool answered;
  };
  const Case cases[] = {
      {"a large write", write, std::size_t{100} << 10, true},
      {"a long version", version, std::size_t{100} << 10, true},
      {"a walk of long names", walk, std::size_t{100} << 10, true},
      {"a walk whose record fits, its line not", walk, std::size_t{12} << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server([](std::string_view) {}, ServerLimits{c.budget});
    test::AcceptedPair pair = test::acceptedPair(server.admission());
    test::CaptureStderr log;
    std::thread serving(
        [&server, conn = std::move(pair.server)]() mutable { server.handle(std::move(conn)); });
    FdStream s(pair.client.get());
    EXPECT_TRUE(writeMessage(s, c.m));
    Result<Message> r = readMessage(s);
    if (c.answered) {
      EXPECT_TRUE(r) << r.error().text();
      // The reply to a small message after it: the large one is let go by then.
      Message clunk = test::request(Tclunk, 3);
      clunk.fid = 77;
      EXPECT_TRUE(writeMessage(s, clunk));
      EXPECT_TRUE(readMessage(s));
      EXPECT_EQ(server.budget().used(), 0u) << "held by an idle connection";
    } else {
      EXPECT_FALSE(r) << "answered, its line made past a budget of " << c.budget << " bytes";
      EXPECT_TRUE(!r && r.error().isEndOfStream());
    }
    pair.client.reset();
    serving.join();
    EXPECT_EQ(test::countOf(log.text(), " connection closed: memory budget\n"), c.answered ? 0 : 1)
        << log.text();
    EXPECT_EQ(server.budget().used(), 0u);
  }
}

// The gauge reads the cgroup whose limit binds, smallest on the way up, in
// either hierarchy, its usage less the inactive file pages the kernel
// takes back first; without a limit, the resident memory against what the
// budget and the cap allow; nothing where neither binds.
TEST_F(CgroupTree, TheMemoryGaugeReadsTheCgroupWhoseLimitBinds) {
  put("/memory/memory.limit_in_bytes", "9223372036854771712");  // v1: no limit
  put("/memory/a/memory.limit_in_bytes", "335544320");
  put("/memory/a/memory.usage_in_bytes", "300000000");
  put("/memory/a/memory.stat", "cache 5\ninactive_file 1\ntotal_inactive_file 1000000");
  put("/memory/a/b/memory.limit_in_bytes", "9223372036854771712");
  put("/u/memory.max", "1073741824");
  put("/u/memory.current", "5000");
  put("/u/memory.stat", "anon 1\nactive_file 7\ninactive_file 1000\n");
  put("/u/w/memory.max", "max");
  struct Case {
    const char* name;
    const char* cgroupFile;
    std::optional<std::size_t> reckoned;
    std::size_t limit;  // 0: no gauge
    const char* what;
    std::optional<std::size_t> usage;  // none: not checked (the resident memory)
  };
  const Case cases[] = {
      {"v1, the limit above", "4:memory:/a/b\n", std::nullopt, 335544320, "cgroup", 299000000},
      {"the unified hierarchy", "0::/u/w\n", std::nullopt, 1073741824, "cgroup", 4000},
      {"the smaller of both", "4:memory:/a/b\n0::/u/w\n", std::nullopt, 335544320, "cgroup",
       299000000},
      {"no limit, reckoned", "4:memory:/\n", 1 << 30, 1 << 30, "resident memory", std::nullopt},
      {"neither", "4:memory:/\n", std::nullopt, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<MemoryGauge> g = memoryGauge(c.cgroupFile, root_, c.reckoned);
    ASSERT_EQ(g.has_value(), c.limit != 0);
    if (!g) continue;
    EXPECT_EQ(g->limit, c.limit);
    EXPECT_EQ(g->what, c.what);
    const std::optional<std::size_t> used = g->usage();
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, c.usage.value_or(*used));
    EXPECT_GT(*used, 0u);
  }
  EXPECT_EQ(reckonedMemory(std::size_t{80} << 20, 5120),
            (std::size_t{80} << 20) + 5120 * connectionCostBytes + (std::size_t{32} << 20));
  EXPECT_EQ(reckonedMemory(unlimitedBudget, 5120), std::nullopt);
  EXPECT_EQ(reckonedMemory(std::size_t{80} << 20, unlimitedConnections), std::nullopt);
}

// A watch driven look by look over a usage the test sets, with the
// connections of two users on socket pairs: each entry's end is the
// server's, `peers` the other ends.
class WatchedMemory : public ::testing::Test {
 protected:
  static constexpr std::size_t kLimit = 1600;  // marks: short at 1,500, back below 1,400

  struct Conn {
    UniqueFd server;
    UniqueFd peer;
    std::unique_ptr<MemoryWatch::Entry> entry;
  };
  void add(std::vector<Conn>& to, const PeerUser& user, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      Conn c{UniqueFd(sv[0]), UniqueFd(sv[1]), nullptr};
      c.entry = std::make_unique<MemoryWatch::Entry>(watch_, &user, c.server.get());
      to.push_back(std::move(c));
    }
  }
  // Whether the server's end of `c` reads the end of the stream now.
  static bool readsEnd(const Conn& c) {
    char b;
    return ::recv(c.server.get(), &b, 1, MSG_DONTWAIT) == 0;
  }
  static std::size_t endedOf(const std::vector<Conn>& conns) {
    std::size_t n = 0;
    for (const Conn& c : conns) n += c.entry && c.entry->ended() ? 1 : 0;
    return n;
  }
  void at(std::size_t usage) {
    usage_ = usage;
    watch_.look();
  }

  std::atomic<std::size_t> usage_{0};
  int trims_ = 0;
  MemoryWatch watch_{MemoryGauge{kLimit, [this] { return std::optional(usage_.load()); }, "test"},
                     [this] { ++trims_; },
                     MemoryWatch::Marks{15.0 / 16, 7.0 / 8, 3.0 / 4, std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0)}};
  PeerUser crowd_{61000};
  PeerUser other_{61001};
};

// Past the mark the server is short: the heap is trimmed, and a new
// connection waits for its turn until usage is back below the second mark.
TEST_F(WatchedMemory, ANewConnectionWaitsWhileMemoryIsShort) {
  std::vector<Conn> conns;
  add(conns, other_, 1);
  at(1400);
  EXPECT_FALSE(watch_.isShort());
  EXPECT_TRUE(conns[0].entry->waitTurn()) << "not short: served at once";
  at(1500);
  EXPECT_TRUE(watch_.isShort());
  EXPECT_EQ(trims_, 1);
  std::atomic<bool> fallen{false};
  std::atomic<int> turn{-1};  // 1: served, 0: ended; set once the wait is over
  std::thread waiter([&] {
    const bool served = conns[0].entry->waitTurn();
    turn = fallen.load() ? (served ? 1 : 0) : 2;  // 2: it did not wait
  });
  while (watch_.waiting() != 1) std::this_thread::yield();
  at(1450);  // falling, not yet below the second mark: nothing is ended
  EXPECT_TRUE(watch_.isShort());
  EXPECT_EQ(watch_.ended(), 0u);
  fallen = true;
  at(1399);
  waiter.join();
  EXPECT_FALSE(watch_.isShort());
  EXPECT_EQ(turn.load(), 1);
}

// While short and not falling, a quarter of the connections of the user
// with the most are ended (their reads see the end of the stream); those
// that linger in a write are cut off altogether before any more are
// ended; a waiting one goes last, told that it was ended.
TEST_F(WatchedMemory, TheUserWithTheMostLosesConnectionsWhileUsageDoesNotFall) {
  std::vector<Conn> crowd, other;
  add(crowd, crowd_, 8);
  add(other, other_, 3);
  at(1550);
  ASSERT_TRUE(watch_.isShort());
  EXPECT_EQ(watch_.ended(), 0u) << "trimmed first";
  at(1550);
  EXPECT_EQ(endedOf(crowd), 2u);
  EXPECT_EQ(endedOf(other), 0u);
  std::size_t reading = 0;
  for (const Conn& c : crowd) reading += readsEnd(c) ? 1 : 0;
  EXPECT_EQ(reading, 2u);
  EXPECT_FALSE(readsEnd(other[0]));
  at(1560);  // the two have not gone: cut off, no more ended
  EXPECT_EQ(watch_.ended(), 2u);
  for (const Conn& c : crowd) {
    if (!c.entry->ended()) continue;
    EXPECT_EQ(::send(c.server.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  std::erase_if(crowd, [](const Conn& c) { return c.entry->ended(); });
  at(1560);
  EXPECT_EQ(endedOf(crowd), 1u) << "a quarter of the six left";
  EXPECT_EQ(watch_.ended(), 3u);
  std::erase_if(crowd, [](const Conn& c) { return c.entry->ended(); });
  crowd.resize(1);
  std::atomic<int> served{-1};
  add(crowd, crowd_, 1);
  std::thread waiter([&] { served = crowd[1].entry->waitTurn() ? 1 : 0; });
  while (watch_.waiting() != 1) std::this_thread::yield();
  other.clear();
  at(1560);
  EXPECT_TRUE(crowd[0].entry->ended()) << "the served one first";
  EXPECT_FALSE(crowd[1].entry->ended());
  crowd.erase(crowd.begin());
  at(1560);
  waiter.join();
  EXPECT_EQ(served.load(), 0);
  EXPECT_TRUE(crowd[0].entry->ended());
}

// The 32nd wrong secret within a minute slows its user down and makes the
// line that says so due, once: the hundred after it within the minute
// make it due no more.  Root is never slowed.
TEST(PeerSlowDown, ThirtyTwoWrongSecretsInAMinute) {
  test::CaptureStderr log;
  UserPace user(1000);
  UserPace root(0);
  int due = 0;
  for (std::size_t i = 0; i + 1 < UserPace::wrongInAMinute; ++i) {
    due += user.wrongSecret() ? 1 : 0;
    due += root.wrongSecret() ? 1 : 0;
  }
  EXPECT_FALSE(user.slowed());
  EXPECT_EQ(due, 0);
  ASSERT_TRUE(user.wrongSecret()) << "the 32nd is due to be reported";
  EXPECT_TRUE(user.slowed());
  user.reportSlowed();
  for (int i = 0; i < 100; ++i) {
    due += user.wrongSecret() ? 1 : 0;
    due += root.wrongSecret() ? 1 : 0;
  }
  EXPECT_EQ(due, 0) << "at most once a minute";
  EXPECT_FALSE(root.slowed()) << "root is never slowed down";
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, "uid 1000: 32 wrong secrets in a minute, slowed down"), 1) << text;
  EXPECT_EQ(test::countOf(text, "\n"), 1) << text;
}

// At most 16 secrets of a slowed user wait for their turn: of 48 that come
// at once, those past that are refused at once (a turn or two may pass
// while they come), the others have their turns ten a second, and a turn
// that has passed makes room again.
TEST(PeerSlowDown, AtMostSixteenWaitForTheirTurn) {
  test::CaptureStderr log;
  UserPace user(1000);
  for (std::size_t i = 0; i < UserPace::wrongInAMinute; ++i) (void)user.wrongSecret();
  ASSERT_TRUE(user.slowed());
  using Clock = std::chrono::steady_clock;
  constexpr int kAtOnce = 48;
  std::vector<double> refusedMs, turnMs;
  std::mutex mu;
  std::vector<std::thread> attempts;
  attempts.reserve(kAtOnce);
  // All at once, however slowly the threads start: turns pass meanwhile.
  std::latch together(kAtOnce);
  for (int i = 0; i < kAtOnce; ++i)
    attempts.emplace_back([&] {
      together.arrive_and_wait();
      const auto t0 = Clock::now();
      const bool turn = user.awaitTurn();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard<std::mutex> lock(mu);
      (turn ? turnMs : refusedMs).push_back(ms);
    });
  for (std::thread& t : attempts) t.join();
  const double slowestRefusal =
      refusedMs.empty() ? 0 : *std::max_element(refusedMs.begin(), refusedMs.end());
  const double lastTurn = turnMs.empty() ? 0 : *std::max_element(turnMs.begin(), turnMs.end());
  std::printf("  %zu turns, the last after %.0f ms; %zu refused, the slowest in %.1f ms\n",
              turnMs.size(), lastTurn, refusedMs.size(), slowestRefusal);
  EXPECT_GE(turnMs.size(), UserPace::maxWaitingTurns);
  EXPECT_LE(turnMs.size(), UserPace::maxWaitingTurns + 4);
  EXPECT_LT(slowestRefusal, 500.0) << "a refusal waits for no turn";
  EXPECT_TRUE(user.awaitTurn()) << "room again once they had their turns";
}

// Exactly sixteen wait: of seventeen secrets that come before the first
// of their turns, the last is refused.  Turns come 100 ms apart, so a run
// in which they do not all come within that (a loaded machine) shows
// nothing, and is tried again with a user of its own.
TEST(PeerSlowDown, TheSeventeenthWaitingSecretIsRefused) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kAttempts = UserPace::maxWaitingTurns + 1;
  test::CaptureStderr log;
  for (uid_t round = 0; round < 5; ++round) {
    UserPace user(1000 + round);
    for (std::size_t i = 0; i < UserPace::wrongInAMinute; ++i) (void)user.wrongSecret();
    ASSERT_TRUE(user.slowed());
    // This turn is the first, at once; no secret that waits after it has
    // its turn before `soon`.
    const Clock::time_point soon = Clock::now() + UserPace::slowTurn;
    ASSERT_TRUE(user.awaitTurn());
    std::atomic<std::size_t> refused{0};
    std::latch together(kAttempts + 1);
    std::vector<std::thread> attempts;
    for (std::size_t i = 0; i < kAttempts; ++i)
      attempts.emplace_back([&] {
        together.arrive_and_wait();
        if (!user.awaitTurn()) refused.fetch_add(1);
      });
    together.arrive_and_wait();
    std::size_t waiting = 0;
    bool allCame = false;
    while (!allCame) {
      waiting = user.waitingTurns();
      const bool seen = waiting + refused.load() == kAttempts;
      if (Clock::now() >= soon) break;
      allCame = seen;
    }
    for (std::thread& t : attempts) t.join();
    if (!allCame) continue;
    EXPECT_EQ(waiting, UserPace::maxWaitingTurns);
    EXPECT_EQ(refused.load(), 1u);
    return;
  }
  GTEST_SKIP() << "seventeen attempts never came within " << UserPace::slowTurn.count() << " ms";
}

// A clock of the test's own: it stands still until a turn is waited for,
// and a wait moves it on to that turn at once.  One thread drives it.
class SteppedClock final : public PaceClock {
 public:
  Clock::time_point now() const override { return now_; }
  void sleepUntil(Clock::time_point t) const override {
    ++waits_;
    now_ = std::max(now_, t);
  }
  void pass(Clock::duration d) { now_ += d; }
  std::size_t waits() const { return waits_; }

 private:
  mutable Clock::time_point now_{std::chrono::hours(1)};
  mutable std::size_t waits_ = 0;
};

// Nothing of a user's pace is left a minute after its last wrong secret
// (and the line that said it was slowed down), and not before.
TEST(PeerSlowDown, NothingIsLeftAMinuteAfterTheLastWrongSecret) {
  using namespace std::chrono_literals;
  test::CaptureStderr log;
  SteppedClock clock;
  UserPace user(1000, clock);
  EXPECT_TRUE(user.idle());
  for (std::size_t i = 0; i < UserPace::wrongInAMinute; ++i)
    if (user.wrongSecret()) user.reportSlowed();
  ASSERT_TRUE(user.slowed());
  EXPECT_FALSE(user.idle());
  clock.pass(59s);
  EXPECT_FALSE(user.idle());
  clock.pass(1s);
  EXPECT_TRUE(user.idle());
  (void)user.wrongSecret();
  EXPECT_FALSE(user.idle()) << "a wrong secret again";
}

// A slowed user's turns come at most ten a second, whatever it does in
// between: after a pause, a burst has its turns 100 ms apart from its
// first one on, never turns that stood free during the pause.
TEST(PeerSlowDown, TurnsStayTenASecondAfterAPause) {
  using namespace std::chrono_literals;
  test::CaptureStderr log;
  SteppedClock clock;
  UserPace user(1000, clock);
  for (std::size_t i = 0; i < UserPace::wrongInAMinute; ++i) (void)user.wrongSecret();
  ASSERT_TRUE(user.slowed());
  std::vector<UserPace::Clock::time_point> turns;
  const auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(user.awaitTurn());
      turns.push_back(clock.now());
    }
  };
  burst(5);
  for (std::chrono::milliseconds pause : {3000ms, 150ms, 40ms}) {
    clock.pass(pause);
    const UserPace::Clock::time_point resumed = clock.now();
    const std::size_t first = turns.size();
    burst(12);
    EXPECT_GE(turns[first], resumed) << "after a pause of " << pause.count() << " ms";
  }
  ASSERT_TRUE(user.slowed()) << "all within the minute";
  for (std::size_t i = 1; i < turns.size(); ++i)
    EXPECT_GE(turns[i] - turns[i - 1], UserPace::slowTurn)
        << "turn " << i << " came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(turns[i] - turns[i - 1]).count()
        << " ms after the one before";
}

// The slow-down lasts while the latest 32 wrong secrets lie within a
// minute: it ends a minute after the first of them, however late the
// 32nd came, and a wrong secret while slowed moves its end to a minute
// after the first of the latest 32.
TEST(PeerSlowDown, LastsUntilAMinuteAfterTheFirstOfThirtyTwo) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> wrong;  // when each came, from the start
    std::chrono::milliseconds asked;               // when a secret is compared next
    bool slowed;
  };
  std::vector<std::chrono::milliseconds> spread(32);  // one a second from 0 s on
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<int>(i) * 1000ms;
  std::vector<std::chrono::milliseconds> oneMore = spread;  // and one at 50 s
  oneMore.push_back(50s);
  const std::vector<std::chrono::milliseconds> atOnce(32, 0ms);
  std::vector<std::chrono::milliseconds> tooSparse(32);  // over 62 s: never 32 in a minute
  for (std::size_t i = 0; i < tooSparse.size(); ++i) tooSparse[i] = static_cast<int>(i) * 2000ms;
  const Case cases[] = {
      {"32 at once, just before the minute is out", atOnce, 59999ms, true},
      {"32 at once, a minute after", atOnce, 60s, false},
      {"32 over 31 s, a minute after the first", spread, 60s, false},
      {"32 over 31 s, before that", spread, 59s, true},
      {"32 over 31 s, later still", spread, 90s, false},
      {"a 33rd at 50 s, a minute after the first", oneMore, 60s, true},
      {"a 33rd at 50 s, a minute after the second", oneMore, 61s, false},
      {"32 over 62 s", tooSparse, 62s, false},
  };
  test::CaptureStderr log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppedClock clock;
    const UserPace::Clock::time_point start = clock.now();
    UserPace user(1000, clock);
    for (std::chrono::milliseconds at : c.wrong) {
      clock.pass(start + at - clock.now());
      (void)user.wrongSecret();
    }
    clock.pass(start + c.asked - clock.now());
    const std::size_t waitsBefore = clock.waits();
    EXPECT_TRUE(user.awaitTurn());
    EXPECT_EQ(clock.waits() != waitsBefore, c.slowed) << "whether the secret waited for a turn";
    EXPECT_EQ(user.slowed(), c.slowed);
  }
}

}  // namespace
}  // namespace vardok
