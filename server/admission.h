// Which connections the server takes on: the one owner of the connection
// cap, the connections held under it, the room reserved for an accept
// that is under way, and each user's share.  All of it under one lock, so
// that held + reserved never passes the cap and no other class counts the
// same things.
//
//   Admission admission(cap);
//   Admission::Room room = admission.reserve();       // blocks while the cap is held
//   int fd = accept4(...);                             // room for what comes
//   std::optional<Admission::Slot> slot = admission.admit(std::move(room), peerUser(fd));
//   if (!slot) close(fd);                              // past its user's share
//
// A room that is dropped unused (the accept failed or timed out) is given
// back; a slot gives back its share and its room when it goes.  A user is
// who peerUser (uid_owners.h) says, its subordinate uids included.  Root is
// bounded by the cap alone.  Every other user is admitted only while it
// holds fewer connections than the cap has free, so that one user holds at
// most half of the cap, a second a quarter, and so on: there is always
// room for one more.
//
// The cap follows the tasks the machine leaves: it comes down to what is
// taken when a thread cannot start, and back once threads start, in steps
// as tasks are freed, up to the ceiling; the ceiling itself, where tasks
// bound it at start, rises as far as the other limits allow once tasks are
// freed.  Each change is decided and made in one section, from the figures
// that the caller has read outside the lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "server/accept_waits.h"
#include "server/limits.h"
#include "server/once_a_minute.h"
#include "server/peer_user.h"
#include "server/user_pace.h"

namespace vardok {

inline constexpr std::size_t unlimitedConnections = std::numeric_limits<std::size_t>::max();

class Admission {
 public:
  class Room;
  class Slot;

  // `limit` names what binds `cap`, as capLine names it.
  explicit Admission(std::size_t cap = unlimitedConnections, std::string_view limit = "none")
      : Admission(ConnectionCap{cap, limit}, ConnectionCap{cap, limit}) {}
  // `cap` as the limits leave room for at start; `besideTasks` as all of
  // them but the tasks do, the most that the ceiling rises to as tasks are
  // freed.
  Admission(ConnectionCap cap, ConnectionCap besideTasks);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Room for one connection under the cap, once held + reserved is below it.
  Room reserve();
  // The same for at most `timeout`; none when no room came.
  std::optional<Room> reserveFor(std::chrono::milliseconds timeout);
  // The same without waiting, for a worker to wait in accept4: none while
  // the cap is taken, or lowered, as while the cap is down the loop alone
  // accepts; both read in the section that reserves the room.
  std::optional<Room> tryReserve();
  // Why a connection was not admitted.
  enum class Refusal {
    share,     // its user holds as many as the cap has free
    shortage,  // the cap is lowered for want of tasks: the ceiling's would have had room
  };
  // Turns `room` into a slot of `uid`; none, with the room given back, when
  // `uid` is not root and already holds as many as the cap has free, and
  // then `*why` (where given) says whether its share or the cap's shortage
  // refused it.  A refusal by its share logs "uid N: share of M connections
  // reached, connection closed" (M: those it holds) at most once a minute
  // for that user; a shortage is logged where the cap came down.
  std::optional<Slot> admit(Room room, uid_t uid, Refusal* why = nullptr);

  // A thread could not start: a limit that could not be read binds, so the
  // cap comes down to what is held and reserved now (at least one), and
  // stays down until it is back at the ceiling.  Returns the cap when that
  // lowered it.
  std::optional<std::size_t> lowerToTaken();
  // Whether the cap was lowered and is not back at the ceiling yet.
  bool lowered() const;
  // A thread has just started while the cap is lowered: the cap rises to
  // what `tasks` (see tasksToUse) leave room for beside the connections
  // held now, at least one more than they, at most the ceiling and never
  // below what it is; once at the ceiling it is no longer lowered.  Those
  // waiting for room look again.  Returns the cap when it rose.
  std::optional<std::size_t> comeBack(std::optional<std::size_t> tasks);

  // Whether the ceiling is to be read again at `now`: tasks bound it below
  // what the other limits allow, the cap binds (held + reserved reach it,
  // not lowered), and the last reading was at least `ceilingReread` ago.
  // A true answer counts as a reading: the next is due that much later.
  static constexpr std::chrono::seconds ceilingReread{1};
  bool ceilingDue(std::chrono::steady_clock::time_point now);
  // Whether the ceiling may still rise: tasks bind it below the other limits.
  bool ceilingMayRise() const;
  // The ceiling, and the cap with it unless lowered, rises to what `tasks`
  // leave room for, as far as the other limits allow; it never comes down
  // here (a thread that cannot start lowers the cap).  Returns the new
  // ceiling and the limit that binds it when it rose.
  std::optional<ConnectionCap> rereadCeiling(std::optional<std::size_t> tasks);

  // A slot that holds the record of `uid` for a connection that was not
  // admitted: it takes no share and no room.
  Slot visit(uid_t uid);
  // The users that have a record now.  A record is given back once its
  // user holds nothing: no slot, no pace of wrong secrets (UserPace::idle)
  // and no refusal logged within a minute; a user that comes back within
  // that time finds its record as it left it.
  std::size_t users() const;

  std::size_t cap() const;
  // What the limits leave room for: at start, then as tasks are freed; and
  // the limit that binds it.
  ConnectionCap ceiling() const;
  std::size_t held() const;
  std::size_t reserved() const;

 private:
  struct User {
    explicit User(uid_t uid) : peer(uid) {}
    PeerUser peer;
    std::size_t connections = 0;  // admitted, each taking its share
    std::size_t slots = 0;        // those and the visits
    OnceAMinute loggedShare;
  };

  User& userLocked(uid_t uid);
  void giveBackRoom(bool held);
  void leaveShare(User& user, bool admitted);
  // Gives back the record of `user`, which holds no slot, if it holds
  // nothing else either.
  void giveBackIdle(std::map<uid_t, User>::iterator user);

  mutable WaitMutex mu_;  // guards all that follows
  WaitCondition room_;
  std::size_t cap_;
  bool lowered_ = false;
  ConnectionCap ceiling_;
  const ConnectionCap besideTasks_;
  std::optional<std::chrono::steady_clock::time_point> ceilingRead_;
  std::size_t held_ = 0;
  std::size_t reserved_ = 0;
  std::map<uid_t, User> users_;
  // Records kept after their last slot went, for their pace, are looked
  // at again once the table has doubled since it was last swept.
  std::size_t sweepAt_ = sweepFrom;
  static constexpr std::size_t sweepFrom = 64;
};

// Room reserved under the cap for one connection that is being accepted.
class Admission::Room {
 public:
  Room() = default;
  Room(Room&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  Room& operator=(Room&& o) noexcept;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() { reset(); }
  explicit operator bool() const { return owner_ != nullptr; }
  void reset();

 private:
  friend class Admission;
  explicit Room(Admission& owner) : owner_(&owner) {}
  Admission* owner_ = nullptr;
};

// One admitted connection: its user's record, share and room under the
// cap; or a visit, which holds the record alone.
class Admission::Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)),
        user_(std::exchange(o.user_, nullptr)),
        room_(std::exchange(o.room_, false)) {}
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }

  explicit operator bool() const { return owner_ != nullptr; }
  // The user's record; null once its share is given back.
  PeerUser* user() const { return user_ != nullptr ? &user_->peer : nullptr; }
  // Gives back the user's share but keeps the room under the cap, for the
  // moment between the two: the connection's descriptor is still open.
  void leaveShare();
  // Gives back what is still held.
  void reset();

 private:
  friend class Admission;
  Slot(Admission& owner, User& user, bool room) : owner_(&owner), user_(&user), room_(room) {}
  Admission* owner_ = nullptr;
  User* user_ = nullptr;
  bool room_ = false;  // admitted: it holds a share and room under the cap
};

// The uid and pid of the peer of a connected Unix socket, as SO_PEERCRED
// gives them (the largest uid and pid 0 when it does not say): what the
// log names for each authentication event.
PeerId peerId(int conn);

}  // namespace vardok
