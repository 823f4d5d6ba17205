#include "tests/support/isolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/io.h"

namespace vardok::test {
namespace {

constexpr const char* kSocketPath = "/tmp/vardok-test.sock";

std::string privateTmp() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Keep our mounts from propagating back to the host namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=256m") != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

bool somethingAnswers() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

std::string isolateSocketPath() {
  static const std::string reason = [] {
    if (geteuid() == 0) {
      std::string why = privateTmp();
      if (why.empty()) return why;
    }
    if (somethingAnswers())
      return std::string("a server already answers at ") + kSocketPath +
             " and no private /tmp is available";
    return std::string();
  }();
  return reason;
}

}  // namespace vardok::test
