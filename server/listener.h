// The listening socket: the one the server binds at its path, or the one
// a service manager hands over, and the text of a peer's address as the
// accept gives it.
//
//   Result<Listener, std::string> l = openListener(sockPath);
//   PeerAddress peer;  ... accept4(l.fd.get(), peer.sockaddr(), &peer.len, ...)
//   console("New connection from " + peerText(peer) + "\n");
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/io.h"
#include "protocol/result.h"

namespace vardok {

// A peer's address as accept(2) or getpeername(2) gives it: `len` bytes
// of `addr` are set.
struct PeerAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The peer's address text, escaped: the name it bound up to its first zero
// byte; an abstract name shows its first zero byte as "@" and goes on to its
// next one ("\0name" is "@name"); no name at all is "@".
std::string peerText(const PeerAddress& peer);

// Removes whatever stands at `path` and listens there, unless a server
// of this user or of root already listens on a socket there: that one is
// left alone, and the text says "another server is listening at the
// path".  A listener of another user (SO_PEERCRED of a probe, or the
// file's owner when its queue is full) is a squatter: root's server logs
// its uid and takes the path; another user's fails with "uid N listens at
// the path: a server of another user, left alone".  Fails with the text
// "listen unix <path>: <call>: <reason>", the removal's own when whatever
// stands there cannot be removed.
Result<UniqueFd, std::string> listenUnix(const std::string& path);

// The lock of this user's servers at `path`: the file
// "<path>.<uid>.lock", made if need be (mode 0600) and left there, locked
// with flock, waiting while another server of this user holds it (from
// its probe until it listens).  Root replaces whatever another user
// planted under the name.
Result<UniqueFd, std::string> takePathLock(const std::string& path);

// The listening socket and whether its path is the server's to remove.
struct Listener {
  UniqueFd fd;
  // The socket file the server bound itself, known by its identity, so
  // that a later server's socket at the same path is left alone (but for
  // the window that stopOnSignals names); none for a socket handed over
  // by the service manager, which keeps its file.
  std::optional<std::pair<dev_t, ino_t>> boundFile;
};

// The socket handed over when LISTEN_PID names this process (it must then
// be one listening Unix stream socket, LISTEN_FDS=1, descriptor 3), else
// one made by listenUnix at `path` under the path's lock.  Fails with the
// text to log.
Result<Listener, std::string> openListener(const std::string& path);

}  // namespace vardok
