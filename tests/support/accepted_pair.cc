/*
 * Builds a real client and server connection over a Unix socket in a single thread. The client
 * connects to a fresh listener, and the server's end is then taken from it through the acceptor's
 * own code, with room reserved under the caller's admission. Setup errors abort the test process.
 */
#include "tests/support/accepted_pair.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "protocol/error.h"
#include "server/listener.h"
#include "tests/support/isolation.h"

namespace vardok::test {
namespace {

[[noreturn]] void setupFailed(const std::string& what) {
  (void)std::fprintf(stderr, "acceptedPair: %s\n", what.c_str());
  std::abort();
}

sockaddr_un unixAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (name.size() >= sizeof a.sun_path) setupFailed("name too long: " + name);
  std::memcpy(a.sun_path, name.data(), name.size());
  // The length stops at the last byte of the name, because an abstract name is exactly the bytes
  // counted: a terminator included here would become part of it.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return a;
}

}  // namespace

AcceptedPair acceptedPair(Admission& admission, const std::string& clientName) {
  // The counter gives each call its own socket path, also when several threads call at once.
  static std::atomic<unsigned> made{0};
  const std::string path = scratchDir() + "/accept-" + std::to_string(made++) + ".sock";
  Result<UniqueFd, std::string> listener = listenUnix(path);
  if (!listener) setupFailed(listener.error());
  AcceptedPair pair;
  pair.client.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!pair.client.valid()) setupFailed("socket: " + errnoText(errno));
  socklen_t len = 0;
  if (!clientName.empty()) {
    const sockaddr_un own = unixAddress(clientName, len);
    if (::bind(pair.client.get(), reinterpret_cast<const sockaddr*>(&own), len) != 0)
      setupFailed("bind: " + errnoText(errno));
  }
  const sockaddr_un to = unixAddress(path, len);
  if (::connect(pair.client.get(), reinterpret_cast<const sockaddr*>(&to), len) != 0)
    setupFailed("connect: " + errnoText(errno));
  // The connect above returns once the connection is queued on the listener, so this same thread
  // can accept it afterwards.
  AcceptOutcome got = acceptReserved(listener.value().get(), admission, admission.reserve());
  if (got.step == AcceptStep::failed || got.step == AcceptStep::again)
    setupFailed("accept: " + errnoText(got.error));
  ::unlink(path.c_str());
  pair.server = std::move(got.conn);
  return pair;
}

}  // namespace vardok::test
