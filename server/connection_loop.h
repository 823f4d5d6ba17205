// One connection's requests, read, narrated, answered and sent one after
// another until the peer's stream ends, a read or send fails, or memory
// runs out: the console lines of each, the budget charges of a large
// message and its line, and the heap given back after a large one.
//
//   bool trim = serveRequests(fd, peerText(peer), services, user, "unix /tmp/vardok-test.sock");
//   close(fd); ...; if (trim) trimHeap();
#pragma once

#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/peer_user.h"
#include "server/user_pace.h"

namespace vardok {

// Serves the connected stream `conn` (left open for the caller to close).
// `peer` is its address text, `socketName` what failure texts call the
// socket ("read unix <path>: ..."), `user` its peer's user, whose pace its
// secrets keep and whose turn its console lines take.  A message that the budget
// cannot hold ends it with the log line "connection closed: memory
// budget".  Safe to run on many threads.  True once the connection has
// held memory past its fixed amount: the caller then calls trimHeap, once
// it has let go of the rest.
bool serveRequests(int conn, std::string_view peer, const ConnectionServices& services,
                   PeerUser& user, const std::string& socketName);

// Hands the heap's free pages back to the system (see connection_loop.cc).
void trimHeap();

}  // namespace vardok
