/*
 * Slows the comparing of one user's secrets once too many were wrong. wrongSecret keeps the times
 * of the latest misses in a ring and derives from the oldest how long the slow-down lasts;
 * awaitTurn hands out spaced turns until that moment passes. One mutex guards this state, while
 * the atomic flag lets a user that is not slowed skip it.
 */
#include "server/user_pace.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>

#include "platform/log.h"

namespace vardok {
namespace {

constexpr std::chrono::minutes aMinute{1};

class SteadyPaceClock final : public PaceClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  void sleepUntil(Clock::time_point t) const override { std::this_thread::sleep_until(t); }
};

}  // namespace

const PaceClock& steadyPaceClock() {
  static const SteadyPaceClock clock;
  return clock;
}

bool UserPace::awaitTurn() {
  if (!slowed_.load(std::memory_order_relaxed)) return true;
  Clock::time_point turn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = clock_.now();
    if (now >= slowUntil_) {
      slowed_.store(false, std::memory_order_relaxed);
      return true;
    }
    if (waitingTurns_ >= maxWaitingTurns) return false;
    ++waitingTurns_;
    // Each caller books its own slot: three calls at 0 ms, with nextTurn_ at 0, get 0, 100 and 200
    // ms.
    turn = std::max(now, nextTurn_);
    nextTurn_ = turn + slowTurn;
  }
  // Slept without the lock, so that other threads can book or be refused meanwhile.
  clock_.sleepUntil(turn);
  std::lock_guard<std::mutex> lock(mu_);
  --waitingTurns_;
  return true;
}

std::size_t UserPace::waitingTurns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waitingTurns_;
}

bool UserPace::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (waitingTurns_ != 0) return false;
  // Never a wrong secret: nothing to read the clock for.
  if (wrongSeen_ == 0) return true;
  // The latest miss is one behind nextWrong_; adding the size first keeps the unsigned index from
  // wrapping: (0 + 32 - 1) % 32 = 31.
  const Clock::time_point now = clock_.now();
  const Clock::time_point latest = wrong_[(nextWrong_ + wrong_.size() - 1) % wrong_.size()];
  return now - latest >= aMinute && !loggedSlow_.recent(now);
}

bool UserPace::wrongSecret() {
  if (uid_ == 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = clock_.now();
  wrong_[nextWrong_] = now;
  nextWrong_ = (nextWrong_ + 1) % wrong_.size();
  wrongSeen_ = std::min(wrongSeen_ + 1, wrong_.size());
  // The oldest of the latest 32 now stands where the next one goes.
  const Clock::time_point oldest = wrong_[nextWrong_];
  // With misses one a second from 0 s, the 32nd, at 31 s, slows the user until 60 s.
  if (wrongSeen_ < wrong_.size() || now - oldest >= aMinute) return false;
  // Slowed for as long as these 32 lie within a minute.
  slowUntil_ = oldest + aMinute;
  if (!slowed_.load(std::memory_order_relaxed)) {
    // Set only on entering the slow-down: a reset later would give out booked turns again.
    nextTurn_ = now;
    slowed_.store(true, std::memory_order_relaxed);
  }
  return loggedSlow_.due(now);
}

void UserPace::reportSlowed(pid_t pid) const {
  logAt(LogPriority::refusal,
        "uid " + std::to_string(uid_) + ": " + std::to_string(wrongInAMinute) +
            " wrong secrets in a minute, slowed down" +
            (pid != 0 ? ", the last from pid " + std::to_string(pid) : std::string()));
}

bool UserPace::refusalDue() {
  std::lock_guard<std::mutex> lock(mu_);
  return loggedRefusal_.due(clock_.now());
}

std::string peerIdText(PeerId peer) {
  // One allocation, with room for the event that a log line appends.
  std::string out;
  out.reserve(64);
  // Room for any 64-bit number and its sign, so to_chars cannot fail.
  char digits[24];
  out.append("uid ");
  out.append(digits, std::to_chars(digits, digits + sizeof digits, peer.uid).ptr);
  out.append(" pid ");
  out.append(digits, std::to_chars(digits, digits + sizeof digits, peer.pid).ptr);
  return out;
}

}  // namespace vardok
