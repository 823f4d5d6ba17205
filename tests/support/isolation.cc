#include "tests/support/isolation.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/io.h"
#include "protocol/error.h"
#include "tests/support/needs.h"

namespace vardok::test {
namespace {

constexpr const char* kSocketPath = "/tmp/vardok-test.sock";

std::string failed(const std::string& what) { return what + ": " + errnoText(errno); }

// The scratch folder, removed at exit by the process that made it (a
// forked child that exits through exit() leaves it alone).
struct Scratch {
  std::string path;
  pid_t owner = 0;
  ~Scratch() {
    if (path.empty() || getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The top-level entries of /tmp that the tests still need once a fresh /tmp
// covers it: the ones holding the sources, the build tree, the working
// directory, $TMPDIR and a scratch folder made before, when they live
// under /tmp.
std::set<std::string> entriesToKeep() {
  std::set<std::string> keep;
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  const char* tmpdir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): never changed
  for (const std::string& p : {std::string(VARDOK_SOURCE_DIR), std::string(VARDOK_BINARY_DIR), cwd,
                               std::string(tmpdir != nullptr ? tmpdir : ""), scratch().path}) {
    if (p.rfind("/tmp/", 0) != 0) continue;
    const std::string rest = p.substr(5);
    keep.insert("/tmp/" + rest.substr(0, rest.find('/')));
  }
  return keep;
}

std::string privateTmp() {
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // Keep our mounts from propagating back to the host namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("mount private");
  std::vector<std::pair<std::string, UniqueFd>> kept;
  for (const std::string& entry : entriesToKeep()) {
    UniqueFd fd(open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return failed("open " + entry);
    kept.emplace_back(entry, std::move(fd));
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=256m") != 0) return failed("mount tmpfs");
  for (const auto& [entry, fd] : kept) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
    if (mkdir(entry.c_str(), 0755) != 0) return failed("mkdir " + entry);
    if (mount(source.c_str(), entry.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return failed("bind " + entry);
  }
  return {};
}

bool somethingAnswers() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Why the tests' servers cannot take the path on the real /tmp although no
// server answers there: a file of another user (root's server, which this
// user may not connect to, or the socket a stopped socket unit leaves)
// that this user cannot remove from the sticky /tmp.  A file that can be
// removed is, as a server removes a socket nobody listens on.
std::string heldByAnother() {
  struct stat st {};
  if (lstat(kSocketPath, &st) != 0 || st.st_uid == geteuid()) return "";
  if (unlink(kSocketPath) == 0 || errno == ENOENT) return "";
  const int removal = errno;
  std::string owner = "uid " + std::to_string(st.st_uid);
  if (const std::string name = accountOf(st.st_uid); !name.empty()) owner += " (" + name + ")";
  return std::string(kSocketPath) + " is a " + (S_ISSOCK(st.st_mode) ? "socket" : "file") + " of " +
         owner + " that this user can neither connect to nor remove (" + errnoText(removal) +
         "), and no private /tmp is available";
}

// What servers leave beside the path, named after it: a lock file of
// each user ("/tmp/vardok-test.sock.UID.lock") and what root's server
// moved aside ("/tmp/vardok-test.sock.moved-..."), as it is now.
std::set<std::string> leftBeside() {
  std::set<std::string> found;
  const std::string prefix = std::string(kSocketPath).substr(5) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 &&
        (name.ends_with(".lock") || name.rfind(prefix + "moved-", 0) == 0))
      found.insert(entry.path().string());
  }
  return found;
}

// Without a private /tmp the servers of the tests run on the real path,
// one test at a time, and leave their socket there and, beside it, a lock
// file of each user they ran as and what they moved aside: removed at
// exit once no server answers there any more, what is beside it only what
// came during this process.
struct SocketLeftBehind {
  pid_t owner = getpid();
  std::set<std::string> before = leftBeside();
  ~SocketLeftBehind() {
    if (getpid() != owner || somethingAnswers()) return;
    struct stat st {};
    if (lstat(kSocketPath, &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(kSocketPath);
    std::error_code ec;
    for (const std::string& left : leftBeside())
      if (before.count(left) == 0) std::filesystem::remove_all(left, ec);
  }
};

}  // namespace

const std::string& scratchDir() {
  Scratch& s = scratch();
  if (!s.path.empty()) return s.path;
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec) base = "/tmp";
  std::string name = base + "/vardok-test-XXXXXX";
  if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0711) != 0) {
    (void)std::fprintf(stderr, "no scratch folder under %s: %s\n", base.c_str(),
                       errnoText(errno).c_str());
    return s.path;
  }
  s.owner = getpid();
  s.path = name;
  return s.path;
}

std::string newScratchFolder(const std::string& what) {
  if (scratchDir().empty()) return "";
  std::string name = scratchDir() + "/" + what + "-XXXXXX";
  return mkdtemp(name.data()) != nullptr ? name : "";
}

std::string writeNewFile(const std::string& path, std::string_view bytes) {
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed("open " + path);
  if (Status wrote = writeAllFd(fd.get(), bytes); !wrote) return wrote.error().text();
  return "";
}

std::string copyForAnotherUser(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::path(scratchDir()) / "other-user" / fs::path(path).filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy.parent_path(), fs::perms(0755));
  fs::permissions(copy, fs::perms(0755));
  return copy.string();
}

namespace {
bool privateMounts = false;  // set once by isolateSocketPath
}  // namespace

bool hasPrivateMounts() {
  (void)isolateSocketPath();
  return privateMounts;
}

std::string isolateSocketPath() {
  static const std::string reason = [] {
    if (geteuid() == 0) {
      std::string why = privateTmp();
      privateMounts = why.empty();
      if (why.empty()) return why;
    }
    if (somethingAnswers())
      return std::string("a server already answers at ") + kSocketPath +
             " and no private /tmp is available";
    if (std::string why = heldByAnother(); !why.empty()) return why;
    static const SocketLeftBehind cleanup;
    return std::string();
  }();
  return reason;
}

}  // namespace vardok::test
