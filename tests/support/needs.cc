/*
 * Probes what the machine lets a test do and turns a refusal into the text that a skip shows. The
 * checks for other uids and for user namespaces try the real calls in a forked child, so the test
 * process keeps its own rights, and the child's exit code brings the errno back. Those results are
 * cached by uid behind a mutex for the life of the process, while root, mounts and /proc are asked
 * afresh on each call. LimitedCgroup tries the unified hierarchy before v1, and its destructor
 * removes the directory it made.
 */
#include "tests/support/needs.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/error.h"
#include "tests/support/isolation.h"

namespace vardok::test {
namespace {

// The exit code of the trying `child` in `code`: empty, or why there is
// none.
std::string exitCodeOf(pid_t child, int& code) {
  int status = 0;
  // A signal handled during the wait makes waitpid fail with EINTR; without the retry the child's
  // result would be lost and the child left unreaped.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return "waitpid: " + errnoText(errno);
  if (!WIFEXITED(status)) return "the child that tried ended by a signal";
  code = WEXITSTATUS(status);
  return "";
}

// Whether a child of this process can drop to `uid`: empty, or the failed
// call and its error.
std::string becomes(uid_t uid) {
  // Ranges of the exit code tell which call failed: below 100 setresuid, from 100 setgroups, from
  // 200 setresgid. A setgroups refused with EPERM (1) exits with 101 and is read back as error 1
  // of setgroups. The setresgid errno is taken modulo 50 because an exit status keeps only 8 bits,
  // so the sum must stay below 256.
  const pid_t child = ::fork();
  if (child < 0) return "fork: " + errnoText(errno);
  if (child == 0) {  // async-signal-safe calls only
    // Groups and gid must change before the uid: once setresuid has given up root, the child may
    // no longer change them.
    if (::setgroups(0, nullptr) != 0) ::_exit(100 + errno % 100);
    if (::setresgid(uid, uid, uid) != 0) ::_exit(200 + errno % 50);
    if (::setresuid(uid, uid, uid) != 0) ::_exit(errno % 100);
    ::_exit(0);
  }
  int code = 0;
  if (std::string why = exitCodeOf(child, code); !why.empty()) return why;
  if (code == 0) return "";
  if (code >= 200) return "setresgid: " + errnoText(code - 200);
  if (code >= 100) return "setgroups: " + errnoText(code - 100);
  return "setresuid: " + errnoText(code);
}

// Whether a child of this process, as `uid`, can make a user namespace:
// empty, or the failed call and its error.
std::string makesUserNamespace(uid_t uid) {
  const pid_t child = ::fork();
  if (child < 0) return "fork: " + errnoText(errno);
  if (child == 0) {  // async-signal-safe calls only
    // No drop is tried when `uid` is already the effective one, so a process without root can ask
    // about itself. Exit code 200 stands for a failed drop and cannot be mistaken for an unshare
    // error, which is kept below 100.
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                               ::setresuid(uid, uid, uid) != 0))
      ::_exit(200);
    ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : errno % 100);
  }
  int code = 0;
  if (std::string why = exitCodeOf(child, code); !why.empty()) return why;
  if (code == 0) return "";
  if (code == 200) return "cannot become uid " + std::to_string(uid);
  return "unshare(CLONE_NEWUSER): " + errnoText(code);
}

// Every uid that a process on the machine runs as (real, effective, saved
// or file system), as far as /proc shows them.
std::set<uid_t> uidsInUse() {
  std::set<uid_t> used;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc named by digits alone are processes. If one ends during the walk,
    // its status file does not open and the line loop runs zero times.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      for (uid_t id = 0; ids >> id;) used.insert(id);
      break;
    }
  }
  return used;
}

}  // namespace

std::string accountOf(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return "";
  // pw_name points into `buffer`, so the name has to be copied into the returned string before the
  // buffer goes.
  return entry.pw_name;
}

std::string needsRoot(std::string_view what) {
  if (::geteuid() == 0) return "";
  return "needs root to " + std::string(what);
}

std::string needsOtherUsers(std::string_view what, std::initializer_list<uid_t> uids) {
  // Asked first so that a process without root gets the plain reason and forks no child.
  if (std::string why = needsRoot(what); !why.empty()) return why;
  static std::mutex lock;
  static std::map<uid_t, std::string> tried;
  // Held through the fork and the wait, so that two threads asking about the same uid do not both
  // try it. Failures are cached as well as successes.
  const std::lock_guard<std::mutex> hold(lock);
  for (const uid_t uid : uids) {
    auto found = tried.find(uid);
    if (found == tried.end()) found = tried.emplace(uid, becomes(uid)).first;
    if (!found->second.empty())
      return "needs other users to " + std::string(what) + ": root here cannot become uid " +
             std::to_string(uid) + " (" + found->second + ")";
  }
  return "";
}

std::string needsUserNamespaces(std::string_view what, uid_t uid) {
  static std::mutex lock;
  static std::map<uid_t, std::string> tried;
  const std::lock_guard<std::mutex> hold(lock);
  // This cache is separate from the one in needsOtherUsers: a uid that can be dropped to may still
  // be refused a namespace.
  auto found = tried.find(uid);
  if (found == tried.end()) found = tried.emplace(uid, makesUserNamespace(uid)).first;
  if (found->second.empty()) return "";
  return "needs user namespaces to " + std::string(what) + ": uid " + std::to_string(uid) +
         " cannot make one here (" + found->second + ")";
}

std::string needsPrivateMounts(std::string_view what) {
  // Reports only what isolateSocketPath achieved, so that call has to come before this one.
  if (hasPrivateMounts()) return "";
  return "needs a mount namespace of its own to " + std::string(what) +
         ": none can be made here (not root, or / is no mount point, as in a chroot)";
}

std::string needsProcOf(pid_t pid, std::string_view file, std::string_view what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(file);
  std::string error;
  // Both the open and a read of one byte are tried, since a /proc file may open and still refuse
  // to be read. A read that returns 0 bytes counts as success.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char byte = 0;
  if (!fd.valid()) {
    error = "open: " + errnoText(errno);
  } else if (::read(fd.get(), &byte, 1) < 0) {
    error = "read: " + errnoText(errno);
  } else {
    return "";
  }
  return "needs to read /proc/PID/" + std::string(file) +
         " of a process that made itself undumpable (root, with CAP_SYS_PTRACE) to " +
         std::string(what) + ": " + error;
}

uid_t freshUid() {
  static const uid_t uid = [] {
    // A range that holds no account that Debian makes by default nor a
    // uid that a test names, begun at a place of this process's own.
    constexpr uid_t kFirst = 42000, kCount = 12000;
    const std::set<uid_t> used = uidsInUse();
    // Pid 50001 gives start 2001 and so the first candidate 44001. The modulo in the loop wraps
    // the search, so that after 53999 it goes on at 42000 and looks at each uid of the range once.
    const auto start = static_cast<uid_t>(::getpid()) % kCount;
    for (uid_t i = 0; i < kCount; ++i) {
      const uid_t candidate = kFirst + (start + i) % kCount;
      if (used.count(candidate) == 0 && accountOf(candidate).empty()) return candidate;
    }
    return kFirst + start;
  }();
  return uid;
}

LimitedCgroup::LimitedCgroup(const std::string& controller, const std::string& v2File,
                             const std::string& v1File, const std::string& limit) {
  // VARDOK_TEST_CGROUP_PREFIX names them for whoever shares the machine;
  // no thread sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* prefix = std::getenv("VARDOK_TEST_CGROUP_PREFIX");
  const std::string name =
      std::string(prefix != nullptr ? prefix : "vardok-bounds") + "-" + std::to_string(::getpid());
  std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
  std::string available;
  std::getline(controllers, available);
  // The added spaces make this a match of whole words: "cpu" is not found in "cpuset memory".
  // make() runs only when the controller is listed, and if it fails its reason stays in why_ for
  // the v1 branch below.
  if ((" " + available + " ").find(" " + controller + " ") != std::string::npos &&
      make("/sys/fs/cgroup/" + name, v2File, limit)) {
    version_ = 2;
    return;
  }
  const std::string v1 = "/sys/fs/cgroup/" + controller;
  if (!std::filesystem::exists(v1 + "/cgroup.procs")) {
    // Where the unified hierarchy was tried, why it could not be used.
    why_ = "no cgroup hierarchy with the " + controller + " controller" +
           (why_.empty() ? "" : " (" + why_ + ")");
    return;
  }
  // The test's own cgroup in that hierarchy.
  std::string own;
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; std::getline(self, line);) {
    // A line reads "4:cpu,cpuacct:/user". Wrapping the middle part in commas gives
    // ",cpu,cpuacct,", so "cpu" matches as a whole name. Everything after the second colon is the
    // path, even if it holds colons itself.
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string names(1, ',');
    names.append(line, first + 1, second - first - 1).push_back(',');
    if (names.find("," + controller + ",") == std::string::npos) continue;
    own = line.substr(second + 1);
    // The root path is emptied because a "/" is added before the name when the directory is put
    // together.
    if (own == "/") own.clear();
    break;
  }
  if (make(v1 + own + "/" + name, v1File, limit)) {
    version_ = 1;
    return;
  }
  why_ = "cannot make a " + controller + " cgroup: " + why_;
}

LimitedCgroup::~LimitedCgroup() {
  // An empty dir_ means that no cgroup was made. Otherwise rmdir is repeated only while it reports
  // EBUSY, up to 100 times 20 ms apart, about 2 seconds.
  if (dir_.empty()) return;
  // Its last process may take a moment to leave it.
  for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<std::string> LimitedCgroup::command() const {
  // The word placed after this prefix becomes $0 of the shell, which then execs it. The pid stays
  // the same, so the program runs in the cgroup under the pid the caller forked. If joining the
  // cgroup fails, the && chain stops and the program is not started.
  return {"/bin/sh", "-c", "echo $$ > " + dir_ + "/cgroup.procs && umask 000 && exec \"$0\""};
}

long long LimitedCgroup::read(const std::string& file) const {
  std::ifstream f(dir_ + "/" + file);
  long long v = -1;
  f >> v;
  return v;
}

long long LimitedCgroup::field(const std::string& file, const std::string& key) const {
  std::ifstream f(dir_ + "/" + file);
  std::string k;
  long long v = 0;
  // Keys are compared whole, so "oom" does not match a line "oom_kill 1". The loop also ends at
  // the first pair whose value is not a number.
  while (f >> k >> v)
    if (k == key) return v;
  return -1;
}

bool LimitedCgroup::make(const std::string& dir, const std::string& file,
                         const std::string& limit) {
  // A directory that already exists fails here too and is left alone, as this object did not make
  // it.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    why_ = "mkdir " + dir + ": " + errnoText(errno);
    return false;
  }
  UniqueFd f(::open((dir + "/" + file).c_str(), O_WRONLY | O_CLOEXEC));
  if (!f.valid() || !writeAllFd(f.get(), limit).ok()) {
    // The text is built before the file is closed and the directory removed, since those calls may
    // change errno.
    why_ = "write " + dir + "/" + file + ": " + errnoText(errno);
    f.reset();
    (void)::rmdir(dir.c_str());
    return false;
  }
  // Set only once the limit is written, so the destructor removes nothing but a cgroup that was
  // set up in full.
  dir_ = dir;
  return true;
}

}  // namespace vardok::test
