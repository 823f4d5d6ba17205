// The pace of one peer user's secrets (the uid that SO_PEERCRED gives for
// each connection; see peer_user.h): once a user has given 32 wrong secrets within a
// minute, its secrets are compared at most ten a second until a minute
// passes with fewer, and at most 16 of them wait for their turn at once.
// Root is never slowed down: it can read the server's memory anyway.
//
//   if (!pace.awaitTurn()) refuse();   // before a secret is compared
//   ...
//   if (mismatch && pace.wrongSecret()) pace.reportSlowed();  // after its lines
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "server/once_a_minute.h"

namespace vardok {

// The time that a user's pace reads and waits for: the steady clock, or a
// test's own, which lets minutes pass at once.
class PaceClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PaceClock() = default;
  virtual Clock::time_point now() const = 0;
  // Returns at `t`, or at once when `t` has passed.
  virtual void sleepUntil(Clock::time_point t) const = 0;
};
// The steady clock and the thread's own sleep.
const PaceClock& steadyPaceClock();

// Who is at the other end of a connection, as SO_PEERCRED gives it when
// the peer connected: the log names both for each authentication event.
struct PeerId {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
};
// "uid 1000 pid 4242".
std::string peerIdText(PeerId peer);

// How fast one user's wrong secrets are compared.
class UserPace {
 public:
  using Clock = PaceClock::Clock;
  static constexpr std::size_t wrongInAMinute = 32;
  static constexpr std::chrono::milliseconds slowTurn{100};  // ten comparisons a second
  static constexpr std::size_t maxWaitingTurns = 16;

  explicit UserPace(uid_t uid, const PaceClock& clock = steadyPaceClock())
      : uid_(uid), clock_(clock) {}
  UserPace(const UserPace&) = delete;
  UserPace& operator=(const UserPace&) = delete;

  uid_t uid() const { return uid_; }

  // Before a secret of this user is compared: true at once unless the
  // user is slowed down, and then true when its turn has come, or false at
  // once when 16 of its secrets already wait: that one is not compared.
  // A user that is not slowed pays one relaxed atomic load.
  [[nodiscard]] bool awaitTurn();
  // After a secret of this user did not match.  True when that slows it
  // down and the line that says so is due (at most once a minute): the
  // caller then writes it with reportSlowed, once its lines before it are
  // out.
  [[nodiscard]] bool wrongSecret();
  // Logs "uid N: 32 wrong secrets in a minute, slowed down", and ", the
  // last from pid P" when `pid`, the writer of the last one, is known.
  void reportSlowed(pid_t pid = 0) const;
  // Whether the refusal of a secret that was not compared (16 wait
  // already) is to be logged: true at most once a minute.
  [[nodiscard]] bool refusalDue();
  bool slowed() const { return slowed_.load(std::memory_order_relaxed); }
  // How many of its secrets wait for their turn now.
  std::size_t waitingTurns() const;
  // Whether nothing of its pace is left to keep: no secret waits for its
  // turn, and no wrong secret came, and no slow-down was logged, within
  // the minute before.  A user whose record is then given back and made
  // anew has lost nothing that could slow it down.  One that never had a
  // wrong secret costs no look at the clock.
  bool idle() const;

 private:
  const uid_t uid_;
  const PaceClock& clock_;
  std::atomic<bool> slowed_{false};
  mutable std::mutex mu_;                                  // guards what follows
  std::array<Clock::time_point, wrongInAMinute> wrong_{};  // the latest wrong secrets, a ring
  std::size_t nextWrong_ = 0;
  std::size_t wrongSeen_ = 0;      // up to wrongInAMinute
  Clock::time_point slowUntil_{};  // slowed while before this
  Clock::time_point nextTurn_{};   // the next free turn while slowed
  std::size_t waitingTurns_ = 0;   // secrets that wait for their turn now
  OnceAMinute loggedSlow_;
  OnceAMinute loggedRefusal_;
};

}  // namespace vardok
