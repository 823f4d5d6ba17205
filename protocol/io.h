// Small POSIX helpers shared by both programs: an owned file descriptor and
// whole writes that survive EINTR and short writes.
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

// Writes all of `bytes` to `fd`.  Sockets are written with MSG_NOSIGNAL so
// that a closed peer is a failure value, not SIGPIPE; other fds with write(2).
// `operation` names the call in the failure text.
Status writeAllFd(int fd, std::span<const std::uint8_t> bytes,
                  std::string_view operation = "write");
Status writeAllFd(int fd, std::string_view bytes,
                  std::string_view operation = "write");

}  // namespace vardok
