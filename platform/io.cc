#include "platform/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include "protocol/stream.h"

namespace vardok {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // The descriptor is gone whatever close reports (EINTR included), so
    // retrying could close a descriptor that another thread just opened.
    (void)::close(fd_);
  }
  fd_ = fd;
}

FdKind fdKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FdKind::unknown;
  return S_ISSOCK(st.st_mode) ? FdKind::socket : FdKind::other;
}

Status writeAllFd(int fd, std::span<const std::uint8_t> bytes) {
  return FdStream(fd).writeAll(bytes);
}

Status writeAllFd(int fd, std::string_view bytes) {
  return writeAllFd(fd,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vardok
