// The server's peers by user (the uid that SO_PEERCRED gives for each
// connection): how many connections each user holds against its share of
// the connection cap, and how fast its wrong secrets come.
//
//   Peers peers(cap);
//   peers.waitForRoom();                         // fewer than the cap are served
//   std::optional<PeerSlot> slot = peers.admit(peerUid(fd));
//   if (!slot) close(fd);                         // past its user's share
//   ...
//   if (!slot->user()->awaitTurn()) refuse();    // before a secret is compared
//
// Root is bounded by the cap alone and never slowed down: it can read the
// server's memory anyway.  Every other user is admitted only while it
// holds fewer connections than the cap has free, so that one user holds
// at most half of the cap, a second a quarter, and so on: there is always
// room for one more.  Once a user has given 32 wrong secrets within a
// minute, its secrets are compared at most ten a second until a minute
// passes with fewer, and at most 16 of them wait for their turn at once.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/console.h"

namespace vardok {

inline constexpr std::size_t unlimitedConnections = std::numeric_limits<std::size_t>::max();

// What the server knows of one peer user.
class PeerUser {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t wrongInAMinute = 32;
  static constexpr std::chrono::milliseconds slowTurn{100};  // ten comparisons a second
  static constexpr std::size_t maxWaitingTurns = 16;

  explicit PeerUser(uid_t uid) : uid_(uid) {}
  PeerUser(const PeerUser&) = delete;
  PeerUser& operator=(const PeerUser&) = delete;

  uid_t uid() const { return uid_; }

  // Before a secret of this user is compared: true at once unless the
  // user is slowed down, and then true when its turn has come, or false at
  // once when 16 of its secrets already wait: that one is not compared.
  // A user that is not slowed pays one relaxed atomic load.
  [[nodiscard]] bool awaitTurn();
  // After a secret of this user did not match.  Logs "uid N: 32 wrong
  // secrets in a minute, slowed down" when that slows it, at most once a
  // minute.
  void wrongSecret();
  bool slowed() const { return slowed_.load(std::memory_order_relaxed); }

  // The turn that the console lines of this user's connections take.
  ConsoleTurn& consoleTurn() { return consoleTurn_; }

 private:
  friend class Peers;

  const uid_t uid_;
  std::atomic<bool> slowed_{false};
  ConsoleTurn consoleTurn_;
  std::mutex mu_;                                          // guards what follows
  std::array<Clock::time_point, wrongInAMinute> wrong_{};  // the latest wrong secrets, a ring
  std::size_t nextWrong_ = 0;
  std::size_t wrongSeen_ = 0;      // up to wrongInAMinute
  Clock::time_point slowUntil_{};  // slowed while before this
  Clock::time_point nextTurn_{};   // the next free turn while slowed
  std::size_t waitingTurns_ = 0;   // secrets that wait for their turn now
  std::optional<Clock::time_point> loggedSlow_;
  // Guarded by the mutex of Peers.
  std::size_t connections_ = 0;
  std::optional<Clock::time_point> loggedShare_;
};

class Peers;

// One admitted connection of a user; leaves its count when it goes.
class PeerSlot {
 public:
  PeerSlot() = default;
  PeerSlot(Peers& peers, PeerUser& user) : peers_(&peers), user_(&user) {}
  PeerSlot(PeerSlot&& o) noexcept
      : peers_(std::exchange(o.peers_, nullptr)), user_(std::exchange(o.user_, nullptr)) {}
  PeerSlot& operator=(PeerSlot&& o) noexcept;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot() { reset(); }

  PeerUser* user() const { return user_; }
  // Gives back the user's share but keeps the room under the cap, for the
  // moment between the two: the connection's descriptor is still open.
  void leaveShare();
  // Gives back what is still held.
  void reset();

 private:
  Peers* peers_ = nullptr;
  PeerUser* user_ = nullptr;  // null once its share is given back
};

class Peers {
 public:
  explicit Peers(std::size_t capacity = unlimitedConnections)
      : ceiling_(capacity), capacity_(capacity) {}
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  std::size_t capacity() const;
  // The capacity it was made with: what the limits left room for at start.
  std::size_t ceiling() const { return ceiling_; }
  // Lowers the capacity to the connections held now, less `notServed` of
  // them (at least one stays), when that is lower: a thread could not
  // start, so a limit that could not be read binds there.  Returns the
  // capacity when it was lowered.
  std::optional<std::size_t> lowerToHeld(std::size_t notServed);
  // Whether the capacity was lowered and has not come back since.
  bool lowered() const { return lowered_.load(std::memory_order_relaxed); }
  // Once threads start again: the capacity comes back, to `capacity` at
  // most the ceiling and never below what it is, and those waiting for
  // room look again.  Returns it when it had been lowered.
  std::optional<std::size_t> comeBack(std::size_t capacity);

  // The record of `uid`, made on first use and kept as long as this.
  PeerUser& user(uid_t uid);
  // Blocks while the capacity is held.  Room seen here may still be taken
  // by another thread's admit(); callers that admit from several threads
  // keep their own count of the room they are about to take.
  void waitForRoom();
  // The same for at most `timeout`: false when no room came.
  bool waitForRoom(std::chrono::milliseconds timeout);
  // Counts one more connection of `uid`.  None when it is not root and
  // already holds as many as the capacity has free: the caller closes that
  // connection, and "uid N: share of M connections reached, connection
  // closed" (M: those it holds) is logged at most once a minute for that
  // user.
  std::optional<PeerSlot> admit(uid_t uid);
  // The connections held now, in all.
  std::size_t held() const;

 private:
  friend class PeerSlot;
  void leaveShare(PeerUser& user);
  void leaveRoom();

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::map<uid_t, PeerUser> users_;
  // Both change only under mu_, and are read without it where a value a
  // moment old does no harm: the room seen before an accept.
  const std::size_t ceiling_;
  std::atomic<std::size_t> capacity_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> lowered_{false};
};

// The uid of the peer of a connected Unix socket (SO_PEERCRED); the
// largest uid, a user of its own that is not root, when it cannot be had.
uid_t peerUid(int conn);

// Raises the soft descriptor limit to the hard one and returns how many
// connections that leaves room for, beyond the listener, the standard
// streams and a few for the system's own use (see limits.h for the cap
// that every limit leaves).
std::size_t connectionCap();

}  // namespace vardok
