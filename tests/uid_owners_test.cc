// Who a peer is, in process: the ranges of a subordinate uid file, the
// file read again when it changes, and the owner of a peer's user
// namespace, with peers made here in namespaces of their own (as root).

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "protocol/error.h"
#include "server/uid_owners.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

constexpr uid_t kUser = 4242;   // owns the range below
constexpr uid_t kOther = 4243;  // another user
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "u42:x:4242:4242::/nonexistent:/usr/sbin/nologin\n"
    "v42:x:4243:4243::/nonexistent:/usr/sbin/nologin\n";

struct OwnerCase {
  const char* what;
  const char* subuid;
  uid_t uid;
  std::optional<uid_t> owner;
};

// The lines that give ranges, those that are passed over, the ends of a
// range, and uids that two lines hold.
TEST(SubordinateRanges, OwnerOfEachUid) {
  const OwnerCase cases[] = {
      {"by name, the first", "u42:420000:16\n", 420000, kUser},
      {"by name, the last", "u42:420000:16\n", 420015, kUser},
      {"one past the last", "u42:420000:16\n", 420016, std::nullopt},
      {"one before the first", "u42:420000:16\n", 419999, std::nullopt},
      {"by uid", "4243:500000:65536\n", 565535, kOther},
      {"without a last newline", "u42:420000:16", 420003, kUser},
      {"beside a comment and a blank line", "# ranges\n\nu42:420000:16\n", 420001, kUser},
      {"a name nobody has", "w42:420000:16\n", 420001, std::nullopt},
      {"root's range", "root:420000:16\n", 420001, std::nullopt},
      {"two fields", "u42:420000\n", 420000, std::nullopt},
      {"four fields", "u42:420000:16:1\n", 420000, std::nullopt},
      {"no count", "u42:420000:\n", 420000, std::nullopt},
      {"a count of none", "u42:420000:0\n", 420000, std::nullopt},
      {"a sign", "u42:+420000:16\n", 420000, std::nullopt},
      {"past the last uid", "u42:4294967290:7\n", 4294967294, std::nullopt},
      {"up to the last uid", "u42:4294967290:6\n", 4294967295, kUser},
      {"a first past every uid", "u42:4294967296:1\n", 0, std::nullopt},
      {"a bad line, then a good one", "u42:x:16\nv42:420000:16\n", 420000, kOther},
      {"held by two: the earlier line's", "v42:420008:16\nu42:420000:16\n", 420008, kOther},
      {"held by the later alone, before", "v42:420008:16\nu42:420000:16\n", 420007, kUser},
      {"held by the later alone, after", "v42:420008:4\nu42:420000:16\n", 420012, kUser},
      {"inside an earlier one", "u42:420000:100\nv42:420010:5\n", 420012, kUser},
      {"around an earlier one", "v42:420010:5\nu42:420000:100\n", 420099, kUser},
      {"a uid that is a user of its own", "u42:4240:10\n", kOther, std::nullopt},
      {"beside it in the range", "u42:4240:10\n", 4244, kUser},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SubordinateRanges ranges = SubordinateRanges::parse(c.subuid, kPasswd);
    EXPECT_EQ(ranges.ownerOf(c.uid), c.owner);
    // Whatever the lines, the ranges are in order and apart.
    for (std::size_t i = 1; i < ranges.ranges().size(); ++i)
      EXPECT_LE(ranges.ranges()[i - 1].end, ranges.ranges()[i].first);
  }
}

// The files of a UidOwners in a folder of the test's own.
class OwnerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::newScratchFolder("uid-owners");
    ASSERT_FALSE(dir_.empty());
    write(passwd(), kPasswd);
  }
  std::string subuid() const { return dir_ + "/subuid"; }
  std::string passwd() const { return dir_ + "/passwd"; }
  // Writes `text` over the file at `path`, in place where it is.
  static void write(const std::string& path, const std::string& text) {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid()) << errnoText(errno);
    ASSERT_TRUE(writeAllFd(f.get(), text).ok());
  }
  // Puts a new file with `text` in the place of the one at `path`, as the
  // tools that edit these files do.
  static void replace(const std::string& path, const std::string& text) {
    write(path + "+", text);
    ASSERT_EQ(::rename((path + "+").c_str(), path.c_str()), 0) << errnoText(errno);
  }

  std::string dir_;
};

// Read at the start, and again, by refresh(), after each kind of change:
// written in place, replaced, a name that the user database gains, the
// file removed.  A file that cannot be read leaves the ranges as they were
// and says why, once.
TEST_F(OwnerFiles, ReadAgainWhenTheyChange) {
  write(subuid(), "u42:420000:16\n");
  UidOwners owners(subuid(), passwd());
  EXPECT_EQ(owners.userOf(420005), kUser);
  EXPECT_EQ(owners.userOf(kUser), kUser) << "a user is its own";
  EXPECT_EQ(owners.userOf(430000), 430000u) << "a uid in no range is a user of its own";

  write(subuid(), "v42:420000:16\n");
  owners.refresh();
  EXPECT_EQ(owners.userOf(420005), kOther) << "written in place";

  replace(subuid(), "u42:420000:16\nx42:430000:16\n");
  owners.refresh();
  EXPECT_EQ(owners.userOf(420005), kUser) << "replaced";
  EXPECT_EQ(owners.userOf(430000), 430000u) << "x42 is nobody yet";
  replace(passwd(), std::string(kPasswd) + "x42:x:4244:4244::/:/bin/sh\n");
  owners.refresh();
  EXPECT_EQ(owners.userOf(430000), 4244u) << "a name the user database gained";

  test::CaptureStderr log;
  ASSERT_EQ(::unlink(subuid().c_str()), 0);
  ASSERT_EQ(::mkdir(subuid().c_str(), 0700), 0) << "a file that cannot be read";
  owners.refresh();
  owners.refresh();
  EXPECT_EQ(owners.userOf(420005), kUser) << "the ranges read before stand";
  EXPECT_EQ(test::countOf(log.text(), "subordinate uids: read " + subuid() + ": "), 1)
      << log.text();

  ASSERT_EQ(::rmdir(subuid().c_str()), 0);
  owners.refresh();
  EXPECT_EQ(owners.userOf(420005), 420005u) << "no file, no ranges";
  EXPECT_EQ(test::countOf(log.text(), "\n"), 1) << log.text();
}

// A read that fails for a reason that passes, as no descriptor left, is
// tried again at the next look though the file has not changed since:
// the ranges it was to bring are not lost until the file's next edit.
TEST_F(OwnerFiles, AReadThatFailedIsTriedAgain) {
  write(subuid(), "u42:420000:16\n");
  UidOwners owners(subuid(), passwd());
  ASSERT_EQ(owners.userOf(500005), 500005u);
  write(subuid(), "u42:500000:16\n");
  test::CaptureStderr log;
  {
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit few = was;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<UniqueFd> held;
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) break;
      held.push_back(std::move(fd));
    }
    owners.refresh();
    held.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  }
  EXPECT_EQ(owners.userOf(500005), 500005u) << "the ranges read before stand";
  EXPECT_EQ(test::countOf(log.text(), "read " + subuid() + ": Too many open files"), 1)
      << log.text();
  owners.refresh();
  EXPECT_EQ(owners.userOf(500005), kUser) << "read again with descriptors to spare";
  owners.refresh();
  EXPECT_EQ(test::countOf(log.text(), "\n"), 2) << "each failure said once: " << log.text();
}

// ---- The owner of a peer's user namespace ---------------------------------

// One step of a peer's way into its namespace.
struct NamespaceStep {
  // The uid map its parent (root) writes, which maps the peer's first uid
  // as a gid too, for a first step; empty: it writes "0 <uid> 1" itself.
  std::string map;
  uid_t then = 0;  // the uid it takes in the namespace once mapped
};

// A child of the test that becomes `uid`, makes a namespace for each of
// `steps` in turn and takes its uid there, and connects to the abstract
// socket `name` as uid `inner` of the last.
class NamespacedPeer {
 public:
  NamespacedPeer(uid_t uid, const std::vector<NamespaceStep>& steps, const std::string& name) {
    int toChild[2], toParent[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      runChild(uid, steps, name, toChild[0], toParent[1]);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    toChild_.reset(toChild[1]);
    toParent_.reset(toParent[0]);
    for (const NamespaceStep& step : steps) {
      if (!awaitByte()) return;
      // Its gid too, so that it may make a namespace inside this one.
      if (!step.map.empty() && (!writeMap("uid_map", step.map) ||
                                !writeMap("gid_map", "0 " + std::to_string(uid) + " 1")))
        return;
      if (!writeAllFd(toChild_.get(), std::string_view("m")).ok()) return;
    }
    ready_ = awaitByte();
  }
  ~NamespacedPeer() {
    toChild_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NamespacedPeer(const NamespacedPeer&) = delete;
  NamespacedPeer& operator=(const NamespacedPeer&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  bool writeMap(const char* file, const std::string& map) const {
    UniqueFd f(
        ::open(("/proc/" + std::to_string(pid_) + "/" + file).c_str(), O_WRONLY | O_CLOEXEC));
    return f.valid() && writeAllFd(f.get(), map).ok();
  }
  bool awaitByte() {
    char b = 0;
    return ::read(toParent_.get(), &b, 1) == 1;
  }
  // Only async-signal-safe calls from here on.
  [[noreturn]] static void runChild(uid_t uid, const std::vector<NamespaceStep>& steps,
                                    const std::string& name, int in, int out) {
    char b = 0;
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0))
      ::_exit(1);
    // A change of uid leaves the process's own /proc files to root, its
    // uid map among them.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(1);
    for (const NamespaceStep& step : steps) {
      const uid_t outer = ::geteuid();
      if (::unshare(CLONE_NEWUSER) != 0 || ::write(out, "u", 1) != 1) ::_exit(2);
      if (step.map.empty()) {
        char line[32];
        const int n = std::snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(outer));
        const int map = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
        if (map < 0 || ::write(map, line, static_cast<std::size_t>(n)) != n) ::_exit(3);
        ::close(map);
      }
      if (::read(in, &b, 1) != 1) ::_exit(4);
      if (::setresuid(step.then, step.then, step.then) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
        ::_exit(5);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    name.copy(to.sun_path, name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) ::_exit(7);
    if (::write(out, "c", 1) != 1) ::_exit(8);
    const ssize_t end = ::read(in, &b, 1);  // until the test lets it go
    ::_exit(end < 0 ? 9 : 0);
  }

  pid_t pid_ = -1;
  UniqueFd toChild_;
  UniqueFd toParent_;
  bool ready_ = false;
};

struct NamespaceCase {
  const char* what;
  uid_t uid;                         // the peer's uid before its namespaces
  std::vector<NamespaceStep> steps;  // its way in
  uid_t seen;                        // its uid as the server sees it
  std::optional<uid_t> owner;        // what namespaceOwner says
};

// The owner of the outermost namespace below the server's that root did
// not make, whatever the uid the peer shows, by its pid and by its pidfd;
// none for a peer in the server's own namespace, in one that root made, or
// whose pid now has another uid.
TEST(NamespaceOwner, OfPeersInNamespacesOfTheirOwn) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("make peers of other users", {kUser, 420000}));
  VARDOK_SKIP_UNLESS(test::needsUserNamespaces("make peers in namespaces of their own", kUser));
  const std::string map = "0 4242 1\n1 420000 16\n";
  const NamespaceCase cases[] = {
      {"in the server's namespace", kUser, {}, kUser, std::nullopt},
      {"root of a namespace of its own", kUser, {{"", 0}}, kUser, kUser},
      {"a subordinate uid", kUser, {{map, 5}}, 420004, kUser},
      {"a namespace made by a subordinate uid", kUser, {{map, 5}, {"", 0}}, 420004, kUser},
      {"a namespace that root made", 0, {{"0 420000 16\n", 5}}, 420005, std::nullopt},
      {"one that a uid of root's made", 0, {{"0 420000 16\n", 5}, {"", 0}}, 420005, 420005},
  };
  const std::string name =
      std::string(1, '\0') + "vardok-uid-owners-42-" + std::to_string(::getpid());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  name.copy(at.sun_path, name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  for (const NamespaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    NamespacedPeer peer(c.uid, c.steps, name);
    ASSERT_TRUE(peer.ready()) << "the peer could not take its place";
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    ucred cred{};
    socklen_t size = sizeof cred;
    ASSERT_EQ(::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size), 0);
    EXPECT_EQ(cred.uid, c.seen);
    EXPECT_EQ(namespaceOwner(cred.pid, cred.uid), c.owner);
    EXPECT_EQ(namespaceOwner(cred.pid, cred.uid + 1), std::nullopt)
        << "a pid whose uid is not the connection's";
    // Where the kernel gives the peer's pidfd and its namespace.
    const std::optional<std::optional<uid_t>> byPidfd = namespaceOwnerByPidfd(conn.get());
    if (byPidfd) {
      EXPECT_EQ(*byPidfd, c.owner) << "through the pidfd";
    }
    // The host's file gives none of these uids to anyone.
    EXPECT_EQ(peerUser(conn.get()), c.owner ? *c.owner : c.seen);
  }
}

}  // namespace
}  // namespace vardok
