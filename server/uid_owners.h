// Who a peer is: the user behind the uid that its socket reports.  Every
// user may take further uids, its subordinate ones, inside user
// namespaces of its own (a range of 65,536 on Debian), and each of them
// would otherwise count as a user of its own: every per-user bound (the
// share of the cap, the slow-down of wrong secrets, the console's turn,
// the table of users) would then be that many times as wide for the one
// person.  So a peer counts as the user that owns its uid, found two ways:
//
//   - the owner of the peer's user namespace: the creator of the outermost
//     namespace below the server's own on the way up from the peer's that
//     root did not create, found through the pidfd of the peer's process
//     (else its pid).  Only the kernel's word is taken, whatever map the
//     namespace has, but the server must be allowed to look at the peer's
//     process (root with the ptrace capability);
//   - /etc/subuid, read at start and again when it (or /etc/passwd, whose
//     names it may use) changes, looked at no more than once a second.
//     It needs no privilege at all, and it covers a peer that runs as a
//     subordinate uid in the server's own namespace, or whose process has
//     gone or cannot be looked at.
//
// A uid that neither maps to a user is a user of its own, and so is one
// that /etc/passwd names, even inside another's range.  A range that
// belongs to root maps to nobody: root is held to no share and never
// slowed, as it can read the server's memory anyway, but the uids it hands
// to a container are not root.
//
//   uid_t user = peerUser(conn);   // at the one place a connection is admitted
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardok {

// The ranges of a subordinate uid file, each given to its owner.
class SubordinateRanges {
 public:
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // one past the last
    uid_t owner = 0;
  };

  SubordinateRanges() = default;
  // From the text of the file (lines "owner:first:count", the owner a
  // name of `passwd`, the text of /etc/passwd, or a uid) and of the user
  // database.  A line that is not of that form, or whose owner is unknown
  // or root, is passed over; where two ranges overlap, the earlier line
  // owns the uids that both hold.
  static SubordinateRanges parse(std::string_view subuid, std::string_view passwd);

  // The owner of `uid`; none where no range holds it, and for a uid that
  // the user database names, which is a user in its own right.
  std::optional<uid_t> ownerOf(uid_t uid) const;
  // Whether the user database names `uid`.
  bool named(uid_t uid) const;
  // The ranges, in order and apart from each other.
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
  std::vector<uid_t> named_;  // sorted
};

// The subordinate uids of a host, as its files give them now.  Safe to
// use from many threads.
class UidOwners {
 public:
  static constexpr std::chrono::seconds lookEvery{1};

  // Reads both files now.
  UidOwners(std::string subuidPath, std::string passwdPath);
  UidOwners(const UidOwners&) = delete;
  UidOwners& operator=(const UidOwners&) = delete;

  // The user that owns `uid`: the owner of a range that holds it, else
  // `uid` itself.  Reads the files again first when either has changed
  // and they were last looked at a second ago or more.
  uid_t userOf(uid_t uid);
  // Whether /etc/passwd names `uid`, as userOf reads it.
  bool named(uid_t uid);
  // Reads the files again now if either has changed since they were read.
  void refresh();

 private:
  // What tells a file's versions apart: a file written in place or
  // replaced by another (as the tools that edit it do) differs in one.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);
  // The ranges as they are now, read again first when that is due.
  std::shared_ptr<const SubordinateRanges> current();

  const std::string subuidPath_;
  const std::string passwdPath_;
  std::mutex mu_;  // guards what follows
  std::shared_ptr<const SubordinateRanges> ranges_;
  // The versions last read whole; a read that failed leaves them, so
  // that the next look reads again.
  Stamp subuidStamp_;
  Stamp passwdStamp_;
  // The versions whose failed read was last logged: logged once each.
  Stamp subuidFailed_;
  Stamp passwdFailed_;
  std::chrono::steady_clock::time_point nextLook_{};
  bool reading_ = false;  // one thread reads the files at a time
};

// The host's own: /etc/subuid and /etc/passwd, read on first use.
UidOwners& hostUidOwners();

// The outermost owner that is not root of the user namespaces between the
// one of process `pid` and the caller's, as the caller sees it; none when
// the process is in the caller's namespace or one beside it, when it
// cannot be looked at, or when it no longer has the effective uid `uid`,
// as its connection reported it (its pid was taken by another process).
std::optional<uid_t> namespaceOwner(pid_t pid, uid_t uid);

// The same for the peer of the connected Unix socket `conn`, through the
// pidfd of its process that the socket gives (SO_PEERPIDFD), which stays
// that process's whatever takes its pid; none (not an empty answer) where
// the kernel gives no pidfd or no namespace through one.
std::optional<std::optional<uid_t>> namespaceOwnerByPidfd(int conn);

// The user of the peer of a connected Unix socket: root as root, and a
// uid that /etc/passwd names as itself; for any other, the owner of its
// user namespace where that is not root, then the owner of that uid's
// subordinate range in the host's file, where one holds it.  (So only the
// uids that no user has of its own cost a look at the peer's process.)
// The largest uid, a user of its own that is not root, when the socket
// does not say.
uid_t peerUser(int conn);

}  // namespace vardok
