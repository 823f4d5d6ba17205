#include "server/admission.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace vardok {

Admission::Room& Admission::Room::operator=(Room&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void Admission::Room::reset() {
  // The owner is cleared before the call, so a second reset, or the destructor after one, gives
  // nothing back twice.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->giveBackRoom(false);
}

Admission::Slot& Admission::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    user_ = std::exchange(o.user_, nullptr);
    room_ = std::exchange(o.room_, false);
  }
  return *this;
}

void Admission::Slot::leaveShare() {
  if (owner_ != nullptr && user_ != nullptr)
    owner_->leaveShare(*std::exchange(user_, nullptr), room_);
}

void Admission::Slot::reset() {
  leaveShare();
  Admission* owner = std::exchange(owner_, nullptr);
  if (owner != nullptr && std::exchange(room_, false)) owner->giveBackRoom(true);
}

Admission::Admission(ConnectionCap cap, ConnectionCap besideTasks)
    : cap_(cap.connections), ceiling_(cap), besideTasks_(besideTasks) {}

Admission::Room Admission::reserve() {
  std::unique_lock<WaitMutex> lock(mu_);
  room_.wait(lock, [this] { return held_ + reserved_ < cap_; });
  ++reserved_;
  return Room(*this);
}

std::optional<Admission::Room> Admission::reserveFor(std::chrono::milliseconds timeout) {
  std::unique_lock<WaitMutex> lock(mu_);
  if (!room_.waitFor(lock, timeout, [this] { return held_ + reserved_ < cap_; }))
    return std::nullopt;
  ++reserved_;
  return Room(*this);
}

std::optional<Admission::Room> Admission::tryReserve() {
  std::lock_guard<WaitMutex> lock(mu_);
  if (lowered_ || held_ + reserved_ >= cap_) return std::nullopt;
  ++reserved_;
  return Room(*this);
}

std::optional<Admission::Slot> Admission::admit(Room room, uid_t uid, Refusal* why) {
  if (room.owner_ != this) return std::nullopt;  // no room of this one's to admit into
  std::size_t share = 0;
  {
    std::lock_guard<WaitMutex> lock(mu_);
    User& u = userLocked(uid);
    // The share is of the cap that is not held, the room reserved for
    // accepts under way (this one's too) counted as free.
    const auto freeUnder = [this](std::size_t cap) { return cap > held_ ? cap - held_ : 0; };
    if (uid == 0 || u.connections < freeUnder(cap_)) {
      room.owner_ = nullptr;  // the reservation becomes the slot's room
      --reserved_;
      ++held_;
      ++u.connections;
      ++u.slots;
      return Slot(*this, u, true);
    }
    // Under the ceiling's cap it would have had room: the shortage refuses
    // it, not its share, and the shortage has its own line already.
    if (lowered_ && u.connections < freeUnder(ceiling_.connections)) {
      if (why != nullptr) *why = Refusal::shortage;
      // A user that holds nothing, refused before its first slot.
      if (u.slots == 0) giveBackIdle(users_.find(uid));
      return std::nullopt;
    }
    if (why != nullptr) *why = Refusal::share;
    share = u.connections;
    if (!u.loggedShare.due(UserPace::Clock::now())) return std::nullopt;
  }
  // `room` is given back on the way out, after the line.
  logAt(LogPriority::refusal, "uid " + std::to_string(uid) + ": share of " + std::to_string(share) +
                                  " connections reached, connection closed");
  return std::nullopt;
}

std::optional<std::size_t> Admission::lowerToTaken() {
  std::lock_guard<WaitMutex> lock(mu_);
  const std::size_t taken = std::max<std::size_t>(held_ + reserved_, 1);
  if (taken >= cap_) return std::nullopt;
  cap_ = taken;
  lowered_ = true;
  return cap_;
}

bool Admission::lowered() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return lowered_;
}

std::optional<std::size_t> Admission::comeBack(std::optional<std::size_t> tasks) {
  std::size_t now = 0;
  {
    std::lock_guard<WaitMutex> lock(mu_);
    if (!lowered_) return std::nullopt;
    // Read with the connections held at this moment, so that the cap it
    // comes to always leaves room for one more.
    now = capAfterShortage(ceiling_.connections, held_, tasks);
    if (now <= cap_) return std::nullopt;
    cap_ = now;
    lowered_ = cap_ < ceiling_.connections;
  }
  room_.notifyAll();
  return now;
}

bool Admission::ceilingDue(std::chrono::steady_clock::time_point now) {
  std::lock_guard<WaitMutex> lock(mu_);
  if (lowered_ || ceiling_.connections >= besideTasks_.connections) return false;
  if (held_ + reserved_ < cap_) return false;
  if (ceilingRead_ && now - *ceilingRead_ < ceilingReread) return false;
  ceilingRead_ = now;
  return true;
}

bool Admission::ceilingMayRise() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return ceiling_.connections < besideTasks_.connections;
}

std::optional<ConnectionCap> Admission::rereadCeiling(std::optional<std::size_t> tasks) {
  ConnectionCap now;
  {
    std::lock_guard<WaitMutex> lock(mu_);
    const ConnectionCap read = capWithTasks(besideTasks_, tasks);
    if (read.connections <= ceiling_.connections) return std::nullopt;
    ceiling_ = read;
    if (!lowered_) cap_ = ceiling_.connections;
    now = ceiling_;
  }
  room_.notifyAll();
  return now;
}

Admission::Slot Admission::visit(uid_t uid) {
  std::lock_guard<WaitMutex> lock(mu_);
  User& u = userLocked(uid);
  ++u.slots;
  return Slot(*this, u, false);
}

std::size_t Admission::users() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return users_.size();
}

std::size_t Admission::cap() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return cap_;
}

ConnectionCap Admission::ceiling() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return ceiling_;
}

std::size_t Admission::held() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return held_;
}

std::size_t Admission::reserved() const {
  std::lock_guard<WaitMutex> lock(mu_);
  return reserved_;
}

Admission::User& Admission::userLocked(uid_t uid) {
  if (users_.size() >= sweepAt_ && users_.find(uid) == users_.end()) {
    // Those kept for their pace alone, each looked at once for every
    // record made since the last sweep.
    for (auto u = users_.begin(); u != users_.end();) giveBackIdle(u++);
    sweepAt_ = std::max(sweepFrom, 2 * users_.size());
  }
  return users_.try_emplace(uid, uid).first->second;
}

void Admission::giveBackIdle(std::map<uid_t, User>::iterator user) {
  const User& u = user->second;
  if (u.slots != 0 || !u.peer.pace.idle()) return;
  // Kept while its refusal is logged, so that its next one within the
  // minute is not logged again.
  if (u.loggedShare.written() && u.loggedShare.recent(UserPace::Clock::now())) return;
  users_.erase(user);
}

void Admission::giveBackRoom(bool held) {
  {
    std::lock_guard<WaitMutex> lock(mu_);
    --(held ? held_ : reserved_);
  }
  room_.notifyOne();
}

void Admission::leaveShare(User& user, bool admitted) {
  std::lock_guard<WaitMutex> lock(mu_);
  if (admitted) --user.connections;
  if (--user.slots == 0) giveBackIdle(users_.find(user.peer.pace.uid()));
}

PeerId peerId(int conn) {
  if (AcceptWaits* w = acceptWaits()) return {w->peerUid(conn), 0};
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
  return {cred.uid, cred.pid};
}

}  // namespace vardok
