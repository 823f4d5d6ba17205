// Which connections the server takes on: the one owner of the connection
// cap, the connections held under it, the room reserved for an accept
// that is under way, and each user's share.  All of it under one lock, so
// that held + reserved never passes the cap and no other class counts the
// same things.
//
//   Admission admission(cap);
//   Admission::Room room = admission.reserve();       // blocks while the cap is held
//   int fd = accept4(...);                             // room for what comes
//   std::optional<Admission::Slot> slot = admission.admit(std::move(room), peerUid(fd));
//   if (!slot) close(fd);                              // past its user's share
//
// A room that is dropped unused (the accept failed or timed out) is given
// back; a slot gives back its share and its room when it goes.  Root is
// bounded by the cap alone.  Every other user is admitted only while it
// holds fewer connections than the cap has free, so that one user holds at
// most half of the cap, a second a quarter, and so on: there is always
// room for one more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "server/user_pace.h"

namespace vardok {

inline constexpr std::size_t unlimitedConnections = std::numeric_limits<std::size_t>::max();

class Admission {
 public:
  class Room;
  class Slot;

  // `limit` names what binds `cap`, as capLine names it.
  explicit Admission(std::size_t cap = unlimitedConnections, std::string_view limit = "none")
      : cap_(cap), ceiling_(cap), limit_(limit) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Room for one connection under the cap, once held + reserved is below it.
  Room reserve();
  // The same for at most `timeout`; none when no room came.
  std::optional<Room> reserveFor(std::chrono::milliseconds timeout);
  // The same without waiting; none while the cap is taken.
  std::optional<Room> tryReserve();
  // Turns `room` into a slot of `uid`; none, with the room given back, when
  // `uid` is not root and already holds as many as the cap has free.  Then
  // "uid N: share of M connections reached, connection closed" (M: those
  // it holds) is logged at most once a minute for that user.
  std::optional<Slot> admit(Room room, uid_t uid);

  // A thread could not start: a limit that could not be read binds, so the
  // cap comes down to what is held and reserved now (at least one), and
  // stays down until it comes back.  Returns the cap when that lowered it.
  std::optional<std::size_t> lowerToTaken();
  // Whether the cap was lowered and has not come back since.
  bool lowered() const;
  // Once threads start again: the cap comes back, to `cap` at most the
  // ceiling and never below what it is, and those waiting for room look
  // again.  Returns it when it had been lowered.
  std::optional<std::size_t> comeBack(std::size_t cap);

  // The record of `uid`, made on first use and kept as long as this.
  PeerUser& user(uid_t uid);

  std::size_t cap() const;
  // The cap it was made with, what the limits left room for at start, and
  // the limit that binds it.
  std::size_t ceiling() const { return ceiling_; }
  std::string_view limit() const { return limit_; }
  std::size_t held() const;
  std::size_t reserved() const;

 private:
  struct User {
    explicit User(uid_t uid) : peer(uid) {}
    PeerUser peer;
    std::size_t connections = 0;
    std::optional<UserPace::Clock::time_point> loggedShare;
  };

  User& userLocked(uid_t uid);
  void giveBackRoom(bool held);
  void leaveShare(User& user);

  mutable std::mutex mu_;  // guards all that follows
  std::condition_variable room_;
  std::size_t cap_;
  bool lowered_ = false;
  const std::size_t ceiling_;
  const std::string_view limit_;
  std::size_t held_ = 0;
  std::size_t reserved_ = 0;
  std::map<uid_t, User> users_;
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

// One admitted connection: its user's share and its room under the cap.
class Admission::Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), user_(std::exchange(o.user_, nullptr)) {}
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
  Slot(Admission& owner, User& user) : owner_(&owner), user_(&user) {}
  Admission* owner_ = nullptr;
  User* user_ = nullptr;
};

// The uid of the peer of a connected Unix socket (SO_PEERCRED); the
// largest uid, a user of its own that is not root, when it cannot be had.
uid_t peerUid(int conn);

}  // namespace vardok
