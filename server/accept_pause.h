// How long the accept loop pauses after a failure that may repeat (no
// descriptors, memory or threads left): 5 ms, doubling with each failure
// in a row up to 1 s, so that such failures neither spin nor flood the
// log, and a short shortage costs a short pause.
//
//   pause = failed ? nextAcceptPause(pause) : std::chrono::milliseconds(0);
#pragma once

#include <algorithm>
#include <chrono>

namespace vardok {

inline constexpr std::chrono::milliseconds firstAcceptPause{5};
inline constexpr std::chrono::milliseconds lastAcceptPause{1000};

// The pause after `pause` (0: none before this failure).
constexpr std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return firstAcceptPause;
  return std::min(pause * 2, lastAcceptPause);
}

}  // namespace vardok
