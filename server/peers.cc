/*
 * Counts connections against a shared capacity and slows users whose secrets keep failing. A
 * caller waits in waitForRoom, then admit charges the connection to its uid and to the total and
 * returns a PeerSlot. The slot gives both back, the user's share first and the room second, which
 * wakes a waiter. wrongSecret feeds the ring that decides when awaitTurn starts to space a user's
 * comparisons. The mutex of Peers guards the connection counts, while each PeerUser has its own
 * for the ring and the turns.
 */
#include "server/peers.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace vardok {
namespace {

constexpr std::chrono::minutes aMinute{1};
// Descriptors kept out of the cap: the standard streams, the listener, and
// room for what the system opens on the process's behalf.
constexpr rlim_t descriptorMargin = 8;

// Whether a line logged at `last` (none: never) may be logged again now;
// if so, `last` becomes now.
bool dueToLog(std::optional<PeerUser::Clock::time_point>& last, PeerUser::Clock::time_point now) {
  // Both callers hold the mutex that guards their `last`, so two threads cannot both find the line
  // due.
  if (last && now - *last < aMinute) return false;
  last = now;
  return true;
}

}  // namespace

bool PeerUser::awaitTurn() {
  // Relaxed is enough: a value a moment old only lets a comparison through unspaced, or leads to
  // the check under the lock.
  if (!slowed_.load(std::memory_order_relaxed)) return true;
  Clock::time_point turn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    if (now >= slowUntil_) {
      slowed_.store(false, std::memory_order_relaxed);
      return true;
    }
    // Refused before a turn is reserved, so a refusal does not push back those already waiting.
    if (waitingTurns_ >= maxWaitingTurns) return false;
    ++waitingTurns_;
    // Turns are handed out ahead of time: three calls at 0 ms with nextTurn_ at 0 get 0, 100 and
    // 200 ms.
    turn = std::max(now, nextTurn_);
    nextTurn_ = turn + slowTurn;
  }
  // Sleeps without the lock, so that other threads can reserve their turns or record a wrong
  // secret meanwhile.
  std::this_thread::sleep_until(turn);
  std::lock_guard<std::mutex> lock(mu_);
  --waitingTurns_;
  return true;
}

void PeerUser::wrongSecret() {
  if (uid_ == 0) return;
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    wrong_[nextWrong_] = now;
    nextWrong_ = (nextWrong_ + 1) % wrong_.size();
    wrongSeen_ = std::min(wrongSeen_ + 1, wrong_.size());
    // The oldest of the latest 32 now stands where the next one goes.
    const Clock::time_point oldest = wrong_[nextWrong_];
    // Until the ring is full the slot read as oldest has never been written, hence the count. With
    // the oldest at 10 s and now at 40 s, the user is slowed until 70 s.
    if (wrongSeen_ < wrong_.size() || now - oldest >= aMinute) return;
    // Slowed for as long as these 32 lie within a minute.
    slowUntil_ = oldest + aMinute;
    // Only the change to slowed resets the next turn; a later wrong secret extends the time but
    // keeps the turns already reserved.
    if (!slowed_.load(std::memory_order_relaxed)) {
      nextTurn_ = now;
      slowed_.store(true, std::memory_order_relaxed);
    }
    log = dueToLog(loggedSlow_, now);
  }
  if (log)
    logAt(LogPriority::refusal, "uid " + std::to_string(uid_) + ": " +
                                    std::to_string(wrongInAMinute) +
                                    " wrong secrets in a minute, slowed down");
}

PeerSlot& PeerSlot::operator=(PeerSlot&& o) noexcept {
  // Without this check a self-move would give back the connection it should keep.
  if (this != &o) {
    reset();
    peers_ = std::exchange(o.peers_, nullptr);
    user_ = std::exchange(o.user_, nullptr);
  }
  return *this;
}

void PeerSlot::leaveShare() {
  if (peers_ != nullptr && user_ != nullptr) peers_->leaveShare(*std::exchange(user_, nullptr));
}

void PeerSlot::reset() {
  // The share goes first because leaveShare still needs peers_. Both pointers end up null, so a
  // second reset does nothing.
  leaveShare();
  if (peers_ != nullptr) std::exchange(peers_, nullptr)->leaveRoom();
}

PeerUser& Peers::user(uid_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  // Map nodes do not move when others are added, so the reference stays good after the lock is
  // released.
  return users_.try_emplace(uid, uid).first->second;
}

std::size_t Peers::capacity() const { return capacity_.load(std::memory_order_relaxed); }

std::optional<std::size_t> Peers::lowerToHeld(std::size_t notServed) {
  std::lock_guard<std::mutex> lock(mu_);
  // With 10 held and 2 not served the result is 8; the comparison keeps the unsigned subtraction
  // from wrapping.
  const std::size_t served = std::max<std::size_t>(held_ > notServed ? held_ - notServed : 0, 1);
  if (served >= capacity_.load(std::memory_order_relaxed)) return std::nullopt;
  capacity_.store(served, std::memory_order_relaxed);
  lowered_.store(true, std::memory_order_relaxed);
  return served;
}

std::optional<std::size_t> Peers::comeBack(std::size_t capacity) {
  std::size_t now = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!lowered_.load(std::memory_order_relaxed)) return std::nullopt;
    lowered_.store(false, std::memory_order_relaxed);
    now = std::max(std::min(capacity, ceiling_), capacity_.load(std::memory_order_relaxed));
    capacity_.store(now, std::memory_order_relaxed);
  }
  // Wakes every waiter, since the capacity may have risen by more than one.
  room_.notify_all();
  return now;
}

void Peers::waitForRoom() {
  // Room is seen without the lock in the usual case; it only shrinks
  // through admit(), whose callers keep count of what they are about to take.
  if (held_.load(std::memory_order_relaxed) < capacity_.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [this] {
    return held_.load(std::memory_order_relaxed) < capacity_.load(std::memory_order_relaxed);
  });
}

bool Peers::waitForRoom(std::chrono::milliseconds timeout) {
  const auto roomy = [this] {
    return held_.load(std::memory_order_relaxed) < capacity_.load(std::memory_order_relaxed);
  };
  if (roomy()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return room_.wait_for(lock, timeout, roomy);
}

std::optional<PeerSlot> Peers::admit(uid_t uid) {
  bool log = false;
  std::size_t share = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    PeerUser& u = users_.try_emplace(uid, uid).first->second;
    const std::size_t cap = capacity_.load(std::memory_order_relaxed);
    const std::size_t held = held_.load(std::memory_order_relaxed);
    // After lowerToHeld the held count can exceed the capacity, so free stops at 0 instead of
    // wrapping.
    const std::size_t free = cap > held ? cap - held : 0;
    // With a capacity of 8, a lone user is admitted at 3 held and 5 free but refused at 4 and 4.
    // Root skips the test, even at no free room.
    if (uid == 0 || u.connections_ < free) {
      ++u.connections_;
      held_.fetch_add(1, std::memory_order_relaxed);
      return PeerSlot(*this, u);
    }
    share = u.connections_;
    log = dueToLog(u.loggedShare_, PeerUser::Clock::now());
  }
  if (log)
    logAt(LogPriority::refusal, "uid " + std::to_string(uid) + ": share of " +
                                    std::to_string(share) +
                                    " connections reached, connection closed");
  return std::nullopt;
}

std::size_t Peers::held() const { return held_.load(std::memory_order_relaxed); }

void Peers::leaveShare(PeerUser& user) {
  std::lock_guard<std::mutex> lock(mu_);
  --user.connections_;
}

void Peers::leaveRoom() {
  {
    // Changed under the lock so that a waiter cannot miss the notify between its check and its
    // sleep.
    std::lock_guard<std::mutex> lock(mu_);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
  room_.notify_one();
}

uid_t peerUid(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

std::size_t connectionCap() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1;
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised{r.rlim_max, r.rlim_max};
    // An unlimited hard limit cannot be the soft one; the soft one then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY) return unlimitedConnections;
  // A limit of 1024 leaves 1016 connections; 8 or less still gives 1.
  return r.rlim_cur > descriptorMargin ? static_cast<std::size_t>(r.rlim_cur - descriptorMargin)
                                       : 1;
}

}  // namespace vardok
