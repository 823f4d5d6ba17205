#include "server/uid_owners.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/decimal.h"
#include "platform/io.h"
#include "platform/log.h"
#include "protocol/error.h"
#include "server/accept_waits.h"

namespace vardok {
namespace {

constexpr std::uint64_t uidEnd = std::uint64_t{1} << 32;  // one past the last uid
// Far more than the file of a host with 100,000 users: a larger one is
// taken for a fault and not read.
constexpr std::size_t maxFileBytes = std::size_t{16} << 20;
// The kernel nests user namespaces 32 deep at most.
constexpr int maxNamespaceDepth = 33;
// A pidfd of the peer's process as it connected (Linux 6.5), and the user
// namespace of a pidfd's process (6.11); this system's headers may be
// older than both.
constexpr int peerPidfdOption = 77;                         // SO_PEERPIDFD
constexpr unsigned long pidfdUserNamespace = _IO(0xFF, 9);  // PIDFD_GET_USER_NAMESPACE

// The `n`th field (from 0) of a line of fields split by ':'.
std::string_view field(std::string_view line, std::size_t n) {
  for (; n > 0; --n) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

std::size_t fieldCount(std::string_view line) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ':')) + 1;
}

// Calls `each` with every line of `text`, without its newline.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    each(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::unordered_map<std::string_view, uid_t> uidsByName(std::string_view passwd) {
  std::unordered_map<std::string_view, uid_t> uids;
  forEachLine(passwd, [&uids](std::string_view line) {
    const std::optional<std::uint64_t> uid = wholeDecimal(field(line, 2));
    if (fieldCount(line) < 3 || field(line, 0).empty() || !uid || *uid >= uidEnd) return;
    uids.try_emplace(field(line, 0), static_cast<uid_t>(*uid));  // the first entry of a name
  });
  return uids;
}

// The whole of a file; none when it cannot be read, with `error` set
// (ENOENT: there is none).
std::optional<std::string> readFile(const std::string& path, int& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    error = errno;
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return std::nullopt;
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > maxFileBytes) {
      error = EFBIG;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// A namespace, told apart by its file's device and inode.
struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NamespaceId&) const = default;
};

std::optional<NamespaceId> namespaceId(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return NamespaceId{st.st_dev, st.st_ino};
}

// The caller's own user namespace, looked up once.
const std::optional<NamespaceId>& ownNamespace() {
  static const std::optional<NamespaceId> own = []() -> std::optional<NamespaceId> {
    UniqueFd fd(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return namespaceId(fd.get());
  }();
  return own;
}

// Whether the process whose /proc folder is `proc` has the effective uid
// `uid` now, as the caller sees it.
bool effectiveUidIs(int proc, uid_t uid) {
  UniqueFd status(::openat(proc, "status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return false;
  // "Uid:" comes within the first few hundred bytes, after the name,
  // which is short.
  char text[2048];
  ssize_t n = -1;
  do {
    n = ::read(status.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const std::string_view all(text, static_cast<std::size_t>(n));
  const std::size_t at = all.find("\nUid:");
  if (at == std::string_view::npos) return false;
  // "Uid:\t<real>\t<effective>\t<saved>\t<fs>"
  std::string_view rest = all.substr(at + 5);
  const auto skipBlanks = [&rest] {
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  };
  skipBlanks();
  const std::optional<LeadingDecimal> real = leadingDecimal(rest);
  if (!real) return false;
  rest = real->rest;
  skipBlanks();
  const std::optional<LeadingDecimal> effective = leadingDecimal(rest);
  return effective && effective->value == uid;
}

// The outermost owner that is not root of the namespaces from `ns` up to
// `own`, which holds it; none when the way up passes outside `own`.
std::optional<uid_t> outermostOwner(UniqueFd ns, const NamespaceId& own) {
  std::optional<uid_t> outermost;
  for (int depth = 0; depth < maxNamespaceDepth; ++depth) {
    uid_t owner = 0;
    if (::ioctl(ns.get(), NS_GET_OWNER_UID, &owner) != 0) return std::nullopt;
    if (owner != 0) outermost = owner;
    UniqueFd parent(::ioctl(ns.get(), NS_GET_PARENT));
    // EPERM: the parent is outside the caller's namespace, which does not
    // hold the peer's.
    if (!parent.valid()) return std::nullopt;
    const std::optional<NamespaceId> id = namespaceId(parent.get());
    if (!id) return std::nullopt;
    if (*id == own) return outermost;
    ns = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace

SubordinateRanges SubordinateRanges::parse(std::string_view subuid, std::string_view passwd) {
  const std::unordered_map<std::string_view, uid_t> names = uidsByName(passwd);
  // The uids given so far, by their first: apart from each other, each
  // range of a later line taking only what no earlier one holds.
  std::map<std::uint64_t, Range> given;
  forEachLine(subuid, [&](std::string_view line) {
    if (line.empty() || line.front() == '#' || fieldCount(line) != 3) return;
    const std::string_view name = field(line, 0);
    std::optional<uid_t> owner;
    if (const auto known = names.find(name); known != names.end()) {
      owner = known->second;
    } else if (const std::optional<std::uint64_t> uid = wholeDecimal(name); uid && *uid < uidEnd) {
      owner = static_cast<uid_t>(*uid);
    }
    const std::optional<std::uint64_t> first = wholeDecimal(field(line, 1));
    const std::optional<std::uint64_t> count = wholeDecimal(field(line, 2));
    if (!owner || *owner == 0 || !first || !count || *count == 0 || *first >= uidEnd ||
        *count > uidEnd - *first)
      return;
    std::uint64_t from = *first;
    const std::uint64_t end = *first + *count;
    auto next = given.upper_bound(from);
    if (next != given.begin() && std::prev(next)->second.end > from)
      from = std::prev(next)->second.end;
    while (from < end) {
      const std::uint64_t upTo = next == given.end() ? end : std::min(end, next->second.first);
      if (from < upTo) given.emplace(from, Range{from, upTo, *owner});
      if (next == given.end() || next->second.first >= end) break;
      from = next->second.end;
      ++next;
    }
  });
  SubordinateRanges out;
  out.named_.reserve(names.size());
  for (const auto& [name, uid] : names) out.named_.push_back(uid);
  std::sort(out.named_.begin(), out.named_.end());
  out.ranges_.reserve(given.size());
  for (const auto& [first, range] : given) out.ranges_.push_back(range);
  return out;
}

bool SubordinateRanges::named(uid_t uid) const {
  return std::binary_search(named_.begin(), named_.end(), uid);
}

std::optional<uid_t> SubordinateRanges::ownerOf(uid_t uid) const {
  if (named(uid)) return std::nullopt;
  // The last range that begins at or before `uid`.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::uint64_t{uid},
                                [](std::uint64_t u, const Range& r) { return u < r.first; });
  if (after == ranges_.begin()) return std::nullopt;
  const Range& r = *std::prev(after);
  if (uid >= r.end) return std::nullopt;
  return r.owner;
}

UidOwners::UidOwners(std::string subuidPath, std::string passwdPath)
    : subuidPath_(std::move(subuidPath)),
      passwdPath_(std::move(passwdPath)),
      ranges_(std::make_shared<const SubordinateRanges>()) {
  refresh();
}

UidOwners::Stamp UidOwners::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::shared_ptr<const SubordinateRanges> UidOwners::current() {
  bool look = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextLook_ && !reading_) {
      nextLook_ = now + lookEvery;
      look = true;
    }
    if (!look) return ranges_;
  }
  // The files are looked at by this connection's thread, and no other
  // waits for it: they go on with the ranges as they were.
  refresh();
  std::lock_guard<std::mutex> lock(mu_);
  return ranges_;
}

uid_t UidOwners::userOf(uid_t uid) {
  const std::optional<uid_t> owner = current()->ownerOf(uid);
  return owner ? *owner : uid;
}

bool UidOwners::named(uid_t uid) { return current()->named(uid); }

void UidOwners::refresh() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reading_) return;
    reading_ = true;
  }
  const Stamp subuid = stampOf(subuidPath_);
  const Stamp passwd = stampOf(passwdPath_);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = !(subuid == subuidStamp_) || !(passwd == passwdStamp_);
  }
  std::shared_ptr<const SubordinateRanges> read;
  bool whole = true;                  // both read, or known to be absent
  std::vector<std::string> failures;  // logged once the lock is let go
  if (changed) {
    int subuidError = 0;
    int passwdError = 0;
    const std::optional<std::string> subuidText = readFile(subuidPath_, subuidError);
    const std::optional<std::string> passwdText = readFile(passwdPath_, passwdError);
    std::lock_guard<std::mutex> lock(mu_);
    if (subuidText) {
      // Without the user database only the ranges given to uids count.
      read = std::make_shared<const SubordinateRanges>(
          SubordinateRanges::parse(*subuidText, passwdText ? *passwdText : std::string()));
    } else if (subuidError == ENOENT) {
      read = std::make_shared<const SubordinateRanges>();  // none is given
    } else {
      // The ranges read before stand until the file can be read: a failure
      // that passes (no descriptor or memory left) is tried again.
      whole = false;
      if (!(subuid == std::exchange(subuidFailed_, subuid)))
        failures.push_back("subordinate uids: " +
                           Error::system("read " + subuidPath_, subuidError).text());
    }
    if (!passwdText && passwdError != ENOENT) {
      whole = false;
      if (!(passwd == std::exchange(passwdFailed_, passwd)))
        failures.push_back("subordinate uids: " +
                           Error::system("read " + passwdPath_, passwdError).text());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (read) ranges_ = std::move(read);
    if (whole) {
      subuidStamp_ = subuid;
      passwdStamp_ = passwd;
    }
    reading_ = false;
  }
  for (const std::string& line : failures) logLine(line);
}

UidOwners& hostUidOwners() {
  static UidOwners owners("/etc/subuid", "/etc/passwd");
  return owners;
}

std::optional<uid_t> namespaceOwner(pid_t pid, uid_t uid) {
  const std::optional<NamespaceId>& own = ownNamespace();
  if (pid <= 0 || !own) return std::nullopt;
  char path[48];
  // Most peers share the server's namespace: one look tells, without
  // opening anything.
  (void)std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
  struct stat st {};
  if (::stat(path, &st) != 0 || NamespaceId{st.st_dev, st.st_ino} == *own) return std::nullopt;
  (void)std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  // The folder stays that of the process it was opened for: once that
  // ends, nothing more can be opened through it, even when another
  // process takes the pid.
  UniqueFd proc(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;
  UniqueFd ns(::openat(proc.get(), "ns/user", O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) return std::nullopt;
  std::optional<NamespaceId> id = namespaceId(ns.get());
  if (!id || *id == *own) return std::nullopt;
  // A process that took the pid before the folder was opened has another
  // uid, but for one of the same user.
  if (!effectiveUidIs(proc.get(), uid)) return std::nullopt;
  return outermostOwner(std::move(ns), *own);
}

std::optional<std::optional<uid_t>> namespaceOwnerByPidfd(int conn) {
  const std::optional<NamespaceId>& own = ownNamespace();
  if (!own) return std::optional<uid_t>();
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(conn, SOL_SOCKET, peerPidfdOption, &pidfd, &len) != 0) return std::nullopt;
  const UniqueFd process(pidfd);
  UniqueFd ns(::ioctl(process.get(), pidfdUserNamespace, 0));
  if (!ns.valid()) {
    // Not a request this kernel knows; anything else (the process has
    // ended, the server may not look at it) is an answer.
    if (errno == ENOTTY || errno == EINVAL) return std::nullopt;
    return std::optional<uid_t>();
  }
  const std::optional<NamespaceId> id = namespaceId(ns.get());
  if (!id || *id == *own) return std::optional<uid_t>();
  return outermostOwner(std::move(ns), *own);
}

uid_t peerUser(int conn) {
  // A scheduler that runs the accept path says whose its connections are.
  if (AcceptWaits* w = acceptWaits()) return w->peerUid(conn);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::numeric_limits<uid_t>::max();
  if (cred.uid == 0) return 0;
  UidOwners& owners = hostUidOwners();
  if (owners.named(cred.uid)) return cred.uid;
  // The pidfd is the peer's own process, whatever has taken its pid since;
  // without one, its pid, checked.
  std::optional<std::optional<uid_t>> byPidfd = namespaceOwnerByPidfd(conn);
  const std::optional<uid_t> owner = byPidfd ? *byPidfd : namespaceOwner(cred.pid, cred.uid);
  return owners.userOf(owner ? *owner : cred.uid);
}

}  // namespace vardok
