// The authentication server: trust-on-first-use shared secret over 9P2000.
//
//   Server server;                      // no secret, no token
//   server.handle(UniqueFd(accepted));  // serves one connection to its end
//
// The first secret written to an authentication fid is stored and a session
// token is made for it; later writes must carry the same bytes and receive
// the same token.  A connection attaches only through one of its own
// authentication fids whose write was accepted.  The console shows every
// request and reply but never a secret or a token.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/secret.h"
#include "protocol/message.h"
#include "protocol/result.h"
#include "protocol/transcript.h"
#include "server/budget.h"
#include "server/peers.h"

namespace vardok {

inline constexpr const char* sockPath = "/tmp/vardok-test.sock";

struct AuthFid;

// Where console lines go: each call is one whole line, newline included.
using ConsoleSink = std::function<void(std::string_view)>;

// The bounds of the whole process; none by default.
struct ServerLimits {
  std::size_t memoryBudget = unlimitedBudget;  // see budget.h
  std::size_t connections = unlimitedConnections;
  std::string_view capLimit = "none";  // the limit that binds `connections`, as capLine names it
};

// A peer's address as accept(2) or getpeername(2) gives it: `len` bytes
// of `addr` are set.
struct PeerAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The one record that all connections share.
class Server {
 public:
  explicit Server(ConsoleSink console = nullptr, ServerLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one connected stream socket until the peer's stream ends, a read
  // or send fails or memory runs out, then closes it.  Safe to run on many
  // threads.  A message that the memory budget cannot hold closes the
  // connection with the log line "connection closed: memory budget".
  void handle(UniqueFd conn);
  // The same for a connection that the accept loop admitted, whose peer's
  // address it was given by accept(2).
  void handle(UniqueFd conn, PeerSlot slot, const PeerAddress& peer);

  // Tests the written bytes against the stored secret, storing them (and
  // making the token) when none is stored.  Builds the Rwrite or Rerror in
  // `r`, a reply record that is reused (see Connection::answer).  Running
  // out of memory on the way changes neither the store nor `af`.
  void handleAuthWrite(std::uint16_t tag, AuthFid& af, const Bytes& clientSecret, Message& r);

  void console(std::string_view line) const { console_(line); }

  ProcessBudget& budget() { return budget_; }
  Peers& peers() { return peers_; }
  // The limit that binds the cap worked out at start.
  std::string_view capLimit() const { return capLimit_; }

 private:
  // `peer` null: the peer's address is asked of the socket.  `trimDue` is
  // set once the connection has held memory past its fixed amount, for the
  // caller to hand back to the system once it has let go of the rest.
  void serve(int conn, PeerUser* user, const PeerAddress* peer, bool& trimDue);
  // Prints `mark`, the message's transcript text and a newline as one line,
  // built in `line`.
  void printMessage(std::string& line, std::string_view mark, const Message& m,
                    DataText data) const;

  // Logs that the pages of a store could not be locked, at most once a
  // minute; under mu.
  void reportRefusedLock(const LockedBytes& newSecret, const LockedBytes& newToken);

  std::mutex mu;       // guards secret, token and lockReported; taken only by handleAuthWrite
  LockedBytes secret;  // empty: no secret stored
  LockedBytes token;
  // When the refused lock was last logged; empty: never.
  std::optional<std::chrono::steady_clock::time_point> lockReported;
  ConsoleSink console_;
  ProcessBudget budget_;
  Peers peers_;
  std::string_view capLimit_;
};

// A new session token: 32 lower-case hexadecimal characters.  A failing
// random source ends the process with status 2.
std::string randomToken();

// The peer's address text, escaped: the name it bound up to its first zero
// byte; an abstract name shows its first zero byte as "@" and goes on to its
// next one ("\0name" is "@name"); no name at all is "@".
std::string peerText(int conn);
// The same from the address that accept(2) gave.
std::string peerText(const PeerAddress& peer);

// Removes whatever stands at `path` and listens there, unless a server
// already listens on a socket there: that one is left alone, and the text
// says "another server is listening at the path".  Fails with the text
// "listen unix <path>: <call>: <reason>", the removal's own when whatever
// stands there cannot be removed.
Result<UniqueFd, std::string> listenUnix(const std::string& path);

// Accepts connections on `listener` for ever, each served by `server` on a
// thread of its own; failures are logged and never end the loop.  A thread
// whose connection has ended accepts the next one itself for a while (the
// listener gets a receive timeout for that), so that connections do not
// all wait for this loop.  At most
// the capacity of server.peers() are served at once, further peers wait in
// the listen queue; a peer past its user's share is closed at once.  A failed
// accept, a thread that cannot start and memory running out all pause the
// loop, 5 ms doubling up to 1 s and back to none once a connection is
// served; a connection whose thread could not start keeps its place and is
// tried again after the pause.
[[noreturn]] void acceptForever(Server& server, int listener);

}  // namespace vardok
