// What a test needs of the machine beyond a user's own rights (root,
// other users, a cgroup of its own, another process's /proc), asked in one
// place, so that every test that lacks one skips with the same kind of
// reason: as a normal user, as root in a chroot or in a container without
// the capability, none fails for want of it.
//
// Each check gives an empty string when the test may go on, else the
// reason to skip it:
//
//   VARDOK_SKIP_UNLESS(test::needsOtherUsers("run connections as other users", {kCrowdUid}));
//
// A cgroup is asked for by making it (LimitedCgroup); its why() is the
// reason.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vardok::test {

// Skips the running test (returns from the test's function or SetUp)
// unless `check` gives an empty string.
#define VARDOK_SKIP_UNLESS(check)                                        \
  do {                                                                   \
    if (const std::string vardok_why_ = (check); !vardok_why_.empty()) { \
      GTEST_SKIP() << vardok_why_;                                       \
    }                                                                    \
  } while (0)

// Root: "needs root to WHAT" otherwise.
std::string needsRoot(std::string_view what);

// Root that can become each of `uids` (a container's root may have no
// other uid mapped, or no CAP_SETUID): the reason names the uid and the
// error.  Each uid is tried once a process, in a child that drops to it.
std::string needsOtherUsers(std::string_view what, std::initializer_list<uid_t> uids);

// A process of `uid` (any, root's too) may make a user namespace of its
// own: a chroot allows none, and a system may forbid them to users.
std::string needsUserNamespaces(std::string_view what, uid_t uid);

// A mount namespace of this test process's own (isolation.h), so that what
// it mounts (over /etc/passwd, say) is seen by it and its children alone:
// not where / is no mount point (a chroot) or without root.
std::string needsPrivateMounts(std::string_view what);

// Whether this process may read /proc/PID/FILE of `pid`, a process that
// made itself undumpable, which only a reader with CAP_SYS_PTRACE over it
// may: tried on `pid` itself.  (wchan answers such a reader with a bare
// "0" instead of failing: a pipe's fill is seen from its reading end, see
// pipeFull in child_process.h.)
std::string needsProcOf(pid_t pid, std::string_view file, std::string_view what);

// A uid that no account names and no process on the machine runs as when
// it is asked for, a different one for each test process that runs at the
// same time: for a test that counts a uid's tasks, which any other
// process of that uid (another suite's, a daemon's) would change.  The
// same uid for the whole process.
uid_t freshUid();

// The name of the account of `uid`, empty when no account names it.
std::string accountOf(uid_t uid);

// A cgroup of the test's own with one limit set, in the unified hierarchy
// where it has the controller, else in v1's hierarchy of the controller
// (under the test's own cgroup there); removed when it goes.  `why()`
// says why none could be made (no hierarchy, not root): the skip's reason.
class LimitedCgroup {
 public:
  // `v2File` and `v1File`: the limit's file in either hierarchy.
  LimitedCgroup(const std::string& controller, const std::string& v2File, const std::string& v1File,
                const std::string& limit);
  LimitedCgroup(const LimitedCgroup&) = delete;
  LimitedCgroup& operator=(const LimitedCgroup&) = delete;
  ~LimitedCgroup();

  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }
  int version() const { return version_; }
  // A command prefix that enters the cgroup, makes files open to all
  // users (umask 0) and runs the program after it.
  std::vector<std::string> command() const;
  // The first number of `file` in the cgroup, -1 when there is none.
  long long read(const std::string& file) const;
  // The value of `key` in a file of "key value" lines, -1 if none.
  long long field(const std::string& file, const std::string& key) const;

 private:
  bool make(const std::string& dir, const std::string& file, const std::string& limit);

  std::string dir_;
  std::string why_;
  int version_ = 0;
};

}  // namespace vardok::test
