// Feeding a reader on the other end of a socketpair in pieces that it
// always receives as they were sent: each piece goes only once the reader
// has taken in all of the one before, so that the same input reaches the
// same reads every time, whatever the threads' timing.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vardok::fuzz {

// A piece's size from one input byte: 1 to 64 bytes, up to 4 KiB in steps
// of 64, up to 1 MiB in steps of 8 KiB.
inline std::size_t chunkSize(std::uint8_t b) {
  if (b < 64) return b + 1u;
  if (b < 128) return static_cast<std::size_t>(b - 63u) * 64;
  return static_cast<std::size_t>(b - 127u) * 8192;
}

// Waits until the peer of socket `fd` has read everything sent on it, or
// `done` says that it reads no more; `meanwhile` runs on every turn (to
// read what the peer sends back).
template <class F>
void waitTaken(int fd, const std::atomic<bool>& done, F&& meanwhile) {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
      std::perror("SIOCOUTQ");
      std::abort();
    }
    meanwhile();
    if (queued == 0 || done.load(std::memory_order_acquire)) return;
    ::sched_yield();
  }
}

}  // namespace vardok::fuzz
