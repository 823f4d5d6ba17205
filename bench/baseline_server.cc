// The baseline server: the floor that the real server is measured against.
//
// Per connection it does what the real one does with the system: accept,
// a detached thread with the same small stack, the peer's name, and the
// connection line.  Per message it reads the size field, reads the rest,
// writes the request line and the reply line (and an event line for a
// write or an attach) in one write each, and sends a canned reply in one
// write.  It decodes nothing but the type and the tag, keeps no tables and
// allocates nothing per message, so the gap to the real server is the cost
// of the codec, the transcript and the request table.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "bench/load.h"
#include "platform/console.h"
#include "platform/io.h"
#include "protocol/error.h"

namespace vardok::bench {
namespace {

constexpr std::size_t connectionStack = std::size_t{64} << 10;
// Enough for every request of the load; larger ones end the connection.
constexpr std::size_t largest = 256;

std::mutex secretLock;  // the real server prints its secret line under a lock

// A reply's bytes with room for its tag, and the console lines around it.
struct Canned {
  std::string_view request;
  std::string_view event;  // empty: none
  std::string_view reply;
  std::string_view wire;
};

#define WIRE(s) std::string_view(s, sizeof(s) - 1)
const Canned cannedVersion{"← Tversion tag 65535 msize 8192 version '9P2000'\n", "",
                           "→ Rversion tag 65535 msize 8192 version '9P2000'\n",
                           WIRE("\x13\0\0\0\x65\xff\xff\0\x20\0\0\x06\0"
                                "9P2000")};
const Canned cannedAuth{"← Tauth tag 1 afid 1 uname agent aname \n", "",
                        "→ Rauth tag 1 qid (0000000000000001 0 A)\n",
                        WIRE("\x14\0\0\0\x67\x01\0\x08\0\0\0\0\x01\0\0\0\0\0\0\0")};
const Canned cannedWrite{"← Twrite tag 2 fid 1 offset 0 count 32\n",
                         "✓ Secret verified (reconnection)\n", "→ Rwrite tag 2 count 32\n",
                         WIRE("\x0b\0\0\0\x77\x02\0\x20\0\0\0")};
const Canned cannedRead{"← Tread tag 3 fid 1 offset 0 count 1024\n", "", "→ Rread tag 3 count 33\n",
                        WIRE("\x2c\0\0\0\x75\x03\0\x21\0\0\0"
                             "0123456789abcdef0123456789abcdef\n")};
const Canned cannedAttach{"← Tattach tag 4 fid 2 afid 1 uname agent aname \n",
                          "✓ Client attached successfully\n",
                          "→ Rattach tag 4 qid (0000000000000000 0 d)\n",
                          WIRE("\x14\0\0\0\x69\x04\0\x80\0\0\0\0\0\0\0\0\0\0\0\0")};
const Canned cannedClunk{"← Tclunk tag 5 fid 1\n", "", "→ Rclunk tag 5\n",
                         WIRE("\x07\0\0\0\x79\x05\0")};
#undef WIRE

const Canned& cannedFor(std::uint8_t type) {
  switch (type) {
    case 100: return cannedVersion;
    case 102: return cannedAuth;
    case 118: return cannedWrite;
    case 116: return cannedRead;
    case 104: return cannedAttach;
    default: return cannedClunk;
  }
}

bool readExactly(int fd, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void line(std::string_view text) { consoleWrite(text); }

// Answers one request; false when the connection is done.
bool serveOne(int fd) {
  std::uint8_t msg[largest];
  if (!readExactly(fd, msg, 4)) return false;
  const std::uint32_t size =
      msg[0] | msg[1] << 8 | msg[2] << 16 | static_cast<std::uint32_t>(msg[3]) << 24;
  if (size < 7 || size > largest || !readExactly(fd, msg + 4, size - 4)) return false;
  const Canned& c = cannedFor(msg[4]);
  line(c.request);
  if (msg[4] == 118) {
    std::lock_guard<std::mutex> lock(secretLock);
    line(c.event);
  } else if (!c.event.empty()) {
    line(c.event);
  }
  line(c.reply);
  std::uint8_t out[largest];
  std::memcpy(out, c.wire.data(), c.wire.size());
  std::memcpy(out + 5, msg + 5, 2);  // the request's tag
  return writeAllFd(fd, std::span(out, c.wire.size())).ok();
}

std::string peerName(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "@";
  const std::size_t path = offsetof(sockaddr_un, sun_path);
  if (len <= path || addr.sun_path[0] == '\0') return "@";
  return std::string(addr.sun_path, strnlen(addr.sun_path, len - path));
}

void* serveConnection(void* arg) {
  UniqueFd fd(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
  line("New connection from " + peerName(fd.get()) + "\n");
  while (serveOne(fd.get())) {
  }
  return nullptr;
}

void startThread(int fd) {
  pthread_attr_t attr;
  pthread_t thread;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  rc = ::pthread_attr_setstacksize(&attr, connectionStack);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0)
    // The descriptor itself is the thread's argument: nothing to allocate or free.
    rc = ::pthread_create(
        &thread, &attr, serveConnection,
        reinterpret_cast<void*>(std::intptr_t{fd}));  // NOLINT(performance-no-int-to-ptr)
  ::pthread_attr_destroy(&attr);
  if (rc != 0) ::close(fd);
}

UniqueFd listenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  (void)::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return UniqueFd();
  return fd;
}

}  // namespace

int runBaselineServer(const std::string& path) {
  UniqueFd listener = listenAt(path);
  if (!listener.valid()) {
    (void)std::fprintf(stderr, "baseline: cannot listen on %s: %s\n", path.c_str(),
                       vardok::errnoText(errno).c_str());
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      startThread(fd);
    } else if (errno != EINTR) {
      std::perror("baseline: accept4");
      ::usleep(10000);  // out of descriptors: wait for some to close
    }
  }
}

}  // namespace vardok::bench
