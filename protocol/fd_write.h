// The one loop that writes a whole buffer to a descriptor, for the
// stream writer, the codec's diagnostic line and the programs' console.
// Not installed: what users of the library see of it is FdStream.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace vardok::detail {

// Writes all of `bytes` to `fd`: EINTR retried, a short write continued.
// While `socket` holds, the writes are send(2) with MSG_NOSIGNAL, so that
// a peer that has gone is a failure and not SIGPIPE; ENOTSOCK clears it
// and the rest goes by write(2).  0 once everything is written, else the
// errno of the call that failed, or EIO for one that wrote nothing.
// Allocates nothing.
inline int writeWholeFd(int fd, std::span<const std::uint8_t> bytes, bool& socket) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                             : ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace vardok::detail
