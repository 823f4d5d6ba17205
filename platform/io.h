// Small POSIX helpers: an owned file descriptor, which both programs use,
// and the kind of a descriptor, which their console uses; and whole writes
// that survive EINTR and short writes, for the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/result.h"

namespace vardok {

// Owns one file descriptor and closes it on every way out of its scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a descriptor is, for writing: a socket gets send(2) with
// MSG_NOSIGNAL, anything else write(2).  The console learns the kind of
// each standard stream once, and writes one that is `unknown` (fstat
// failed) with write(2), as it does `other`; the programs ignore SIGPIPE,
// so a socket among those still fails a write rather than ending them.
enum class FdKind { unknown, socket, other };

// The kind of `fd` by fstat(2); unknown when that fails.
FdKind fdKind(int fd);

// Writes all of `bytes` to `fd` as an FdStream does: sockets with
// MSG_NOSIGNAL, so that a closed peer is a failure value and not SIGPIPE,
// other descriptors with write(2); EINTR retried, short writes continued.
// Fails with "write: <reason>".
Status writeAllFd(int fd, std::span<const std::uint8_t> bytes);
Status writeAllFd(int fd, std::string_view bytes);

}  // namespace vardok
