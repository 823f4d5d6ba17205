#include "server/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/decimal.h"
#include "platform/log.h"
#include "platform/random_hex.h"
#include "protocol/error.h"
#include "protocol/transcript.h"
#include "server/service.h"

namespace vardok {
namespace {

// The descriptor that socket activation hands over first.
constexpr int firstPassedFd = 3;

// How often a server that waits for its user's lock looks again, taking a
// stop signal meanwhile.
constexpr std::chrono::milliseconds lockLook{20};

// A number in decimal and nothing else; none for a variable not set.
std::optional<std::uint64_t> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  return wholeDecimal(text);
}

int socketOption(int fd, int option, int& value) {
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &len);
}

// Takes over descriptor 3 as the listener, blocking and closed on exec.
Result<Listener, std::string> takePassedListener() {
  const std::string where = "socket activation: ";
  // Read once here, while no other thread runs; nothing the server starts
  // may take the descriptors for its own.
  const char* count = std::getenv("LISTEN_FDS");  // NOLINT(concurrency-mt-unsafe)
  const std::optional<std::uint64_t> fds = decimal(count);
  if (!fds || *fds != 1)
    return where + "LISTEN_FDS=" + escapedText(count != nullptr ? count : "") +
           ": one listening socket expected";
  (void)::unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe)
  (void)::unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
  (void)::unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)
  UniqueFd fd(firstPassedFd);
  int domain = 0;
  int type = 0;
  int listening = 0;
  if (socketOption(fd.get(), SO_DOMAIN, domain) != 0 ||
      socketOption(fd.get(), SO_TYPE, type) != 0 ||
      socketOption(fd.get(), SO_ACCEPTCONN, listening) != 0) {
    const int err = errno;
    return where + Error::system("getsockopt 3", err).text();
  }
  if (domain != AF_UNIX || type != SOCK_STREAM || listening == 0)
    return where + "descriptor 3 is not a listening Unix stream socket";
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    return where + Error::system("fcntl 3", err).text();
  }
  Listener l;
  l.fd = std::move(fd);
  return l;
}

// Who listens on the socket file at `addr`, if anyone does: a server that
// takes a connection, or whose listen queue is full.  Nobody listening
// there (the file of a server that has ended) is none.
Result<std::optional<uid_t>, std::string> listenerAt(const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::optional<uid_t>();
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return Error::system("socket", errno).text();
  int rc = 0;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A full queue: no connection to ask, so the file's owner, who bound it,
  // stands for the listener.
  if (rc != 0) return errno == EAGAIN ? std::optional<uid_t>(st.st_uid) : std::optional<uid_t>();
  // The credentials of whoever made the socket listen, as the kernel kept
  // them.  The probe connection is closed at once, so a live server sees
  // one connection that sends nothing.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::optional<uid_t>(st.st_uid);
  return std::optional<uid_t>(cred.uid);
}

// The lock file of `uid`'s servers at `path`, beside it.
std::string lockPathOf(const std::string& path, uid_t uid) {
  return path + "." + std::to_string(uid) + ".lock";
}

}  // namespace

std::string peerText(const PeerAddress& peer) {
  const sockaddr_un& addr = peer.addr;
  const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
  if (peer.len <= pathOffset) return "@";
  std::string_view name(addr.sun_path,
                        std::min<std::size_t>(peer.len - pathOffset, sizeof addr.sun_path));
  std::string out;
  if (name.front() == '\0') {  // an abstract name: "@" and the name after it
    out = "@";
    name.remove_prefix(1);
  }
  // The peer chose these bytes: they reach the console escaped.
  appendEscaped(out, name.substr(0, name.find('\0')));
  return out;
}

Result<UniqueFd, std::string> listenUnix(const std::string& path) {
  const std::string where = "listen unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return where + "bind: " + errnoText(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A live server of this user or of root keeps its path: taking it over
  // would leave that server running where no client can reach it.  One of
  // another user is a squatter, whom no client talks to (the peer check):
  // root's server takes the path from it, another user's cannot.
  const Result<std::optional<uid_t>, std::string> found = listenerAt(addr);
  if (!found) return where + found.error();
  if (const std::optional<uid_t> listener = found.value()) {
    const uid_t self = ::geteuid();
    if (*listener == self || *listener == 0)
      return where + "another server is listening at the path; it is left alone";
    if (self != 0)
      return where + "uid " + std::to_string(*listener) +
             " listens at the path: a server of another user, left alone";
    logAt(LogPriority::refusal, where + "uid " + std::to_string(*listener) +
                                    " listened at the path, where no client talks to it; "
                                    "its socket is removed");
  }
  // A socket left by an earlier run; none is the normal case.  One that
  // stays (another user's in the sticky /tmp) fails here with its reason,
  // which the bind after it would only give as "address in use".
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err == EISDIR && ::geteuid() == 0) {
      // A folder, which any user can make at the path in the sticky /tmp
      // to keep root's server from listening: moved aside, whole, under a
      // name nobody can guess, for its owner to find.
      struct stat st {};
      const std::string aside = path + ".moved-" + randomHex();
      if (::lstat(path.c_str(), &st) != 0 || st.st_uid == 0)
        return where + Error::system("unlink", err).text();
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
        return where + Error::system("rename " + aside, errno).text();
      logAt(LogPriority::refusal, where + "a folder of uid " + std::to_string(st.st_uid) +
                                      " stood at the path; moved to " + aside);
    } else if (err != ENOENT) {
      return where + Error::system("unlink", err).text();
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return where + Error::system("socket", errno).text();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return where + Error::system("bind", errno).text();
  if (::listen(fd.get(), SOMAXCONN) != 0) return where + Error::system("listen", errno).text();
  return fd;
}

Result<UniqueFd, std::string> takePathLock(const std::string& path) {
  const uid_t self = ::geteuid();
  const std::string lockPath = lockPathOf(path, self);
  const std::string where = "listen unix " + path + ": lock " + lockPath + ": ";
  // Root takes away whatever another user planted under its lock's name;
  // the name is then tried afresh, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd fd;
    do {
      fd = UniqueFd(
          ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    } while (!fd.valid() && errno == EINTR);
    struct stat st {};
    if (!fd.valid()) {
      const int err = errno;
      // A link (ELOOP), or another user's file that the sticky /tmp keeps
      // from being created over (EACCES).
      if (self == 0 && (err == ELOOP || err == EACCES) && ::unlink(lockPath.c_str()) == 0) continue;
      return where + Error::system("open", err).text();
    }
    if (::fstat(fd.get(), &st) != 0) return where + Error::system("fstat", errno).text();
    if (!S_ISREG(st.st_mode) || st.st_uid != self) {
      if (self == 0 && ::unlink(lockPath.c_str()) == 0) continue;
      return where + "not a file of uid " + std::to_string(self) + " but of uid " +
             std::to_string(st.st_uid);
    }
    // A second name of another file (a hard link that another user made
    // where the system lets it) is not the lock's own: its name goes.
    if (st.st_nlink != 1) {
      if (::unlink(lockPath.c_str()) == 0) continue;
      return where + Error::system("unlink", errno).text();
    }
    // Another server of this user holds it only from its probe until it
    // listens: then this one's probe finds it.  One that holds it longer
    // (stopped, stuck, or any process of the user) keeps this one waiting,
    // which says so once and still stops on a stop signal.
    for (bool told = false;;) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) return where + Error::system("flock", err).text();
      if (!std::exchange(told, true)) logLine(where + "held by another process; waiting for it");
      if (std::optional<int> sig = stopSignalWithin(lockLook)) stopBeforeListening(*sig);
    }
    // Still the file at the name: one removed or replaced meanwhile locks
    // nothing that the next server would find.
    struct stat now {};
    if (::lstat(lockPath.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return fd;
  }
  return where + "it changed under each of four tries";
}

Result<Listener, std::string> openListener(const std::string& path) {
  const std::optional<std::uint64_t> pid =
      decimal(std::getenv("LISTEN_PID"));  // NOLINT(concurrency-mt-unsafe)
  if (pid && *pid == static_cast<std::uint64_t>(::getpid())) return takePassedListener();
  // Held from before the probe until the socket listens: of two servers of
  // one user started at once, the second probes only once the first
  // listens, and leaves the path to it.  Without it both could find the
  // path free, and the one that binds first would listen where nobody
  // reaches it once the other has removed its file.
  Result<UniqueFd, std::string> lock = takePathLock(path);
  if (!lock) return lock.error();
  Result<UniqueFd, std::string> made = listenUnix(path);
  if (!made) return made.error();
  Listener l;
  l.fd = std::move(made).value();
  struct stat st {};
  // Known right after the bind; should it fail, the file is never removed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) l.boundFile = {st.st_dev, st.st_ino};
  return l;
}

}  // namespace vardok
