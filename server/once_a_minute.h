// The pace of a log line that a peer can bring about again and again (a
// share reached, a user slowed down, a page lock refused): written at most
// once a minute, so that a peer cannot fill the log with it.
//
//   if (reported_.due(now)) logAt(...);   // under the lock that guards reported_
#pragma once

#include <chrono>
#include <optional>

namespace vardok {

class OnceAMinute {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the line is due at `now`: never written, or last written a
  // minute or more before.  If so, `now` counts as written.  Not
  // synchronised: its owner's lock guards it.
  bool due(Clock::time_point now) {
    if (recent(now)) return false;
    last_ = now;
    return true;
  }
  // Whether it was written within the minute before `now`.
  bool recent(Clock::time_point now) const {
    return last_ && now - *last_ < std::chrono::minutes(1);
  }
  // Whether it was ever written.
  bool written() const { return last_.has_value(); }

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace vardok
