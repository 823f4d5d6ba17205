// The authentication server: trust-on-first-use shared secret over 9P2000.
//
//   static Server server;                   // no secret, no token
//   acceptForever(server, listener);       // each connection: server.handle(accepted)
//
// The rooms of the server, each a file of its own:
//   secret_store.h     the secret, the token, `mu`, handleAuthWrite, randomToken
//   connection.h       one connection's fid tables and request table
//   replies.h          reply records, errorResp
//   connection_loop.h  one connection's requests, console lines and budget charges
//   admission.h        the cap, the connections held, the room reserved, the shares
//   peer_user.h        what is kept of a peer user: its pace (user_pace.h), its console turn
//   once_a_minute.h    the pace of log lines that a peer can bring about again and again
//   acceptor.h         the accept loop and the worker threads
//   memory_watch.h     the memory really held, watched against its limit
//   limits.h           the machine's limits and the memory budget, read at start
//                      (the tasks again as they are freed)
//   cgroups.h          the cgroup files those limits are read from
//   listener.h         the listening socket and the peer's address text
//   service.h          the command line, the service manager, the stop
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/acceptor.h"
#include "server/admission.h"
#include "server/budget.h"
#include "server/connection.h"
#include "server/console_sink.h"
#include "server/memory_watch.h"
#include "server/secret_store.h"

namespace vardok {

inline constexpr const char* sockPath = "/tmp/vardok-test.sock";

// The bounds of the whole process; none by default.
struct ServerLimits {
  std::size_t memoryBudget = unlimitedBudget;  // see budget.h
  std::size_t connections = unlimitedConnections;
  std::string_view capLimit = "none";  // the limit that binds `connections`, as capLine names it
  // What all limits but the tasks leave room for: the most the cap rises to
  // as tasks are freed; none: it stays at `connections`.
  std::optional<ConnectionCap> besideTasks = std::nullopt;
};

// The one record that all connections share: the secret store, and what
// bounds the whole process.
class Server {
 public:
  // `memory`: the real usage that the memory watch reads, none to watch
  // nothing (memory_watch.h).
  explicit Server(ConsoleSink console = nullptr, ServerLimits limits = {},
                  std::optional<MemoryGauge> memory = std::nullopt);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one accepted connection until the peer's stream ends, a read or
  // send fails or memory runs out, then closes it and gives back its slot.
  // Safe to run on many threads.
  void handle(Accepted conn);

  // What each connection's requests reach.
  ConnectionServices services() { return {secrets_, budget_, console_, requestHook_}; }
  void console(std::string_view line) const { console_(line); }
  SecretStore& secrets() { return secrets_; }
  ProcessBudget& budget() { return budget_; }
  Admission& admission() { return admission_; }
  MemoryWatch& memoryWatch() { return watch_; }
  // A test's seam: called after each request of every connection (see
  // ConnectionServices).  Set before any connection is served.
  void setRequestHook(RequestHook hook) { requestHook_ = hook; }

 private:
  ConsoleSink console_;
  SecretStore secrets_;
  ProcessBudget budget_;
  Admission admission_;
  RequestHook requestHook_ = nullptr;
  MemoryWatch watch_;  // last: its thread looks at the rest
};

// Accepts connections on `listener` for ever, each served by `server` on a
// worker thread (see acceptor.h) within the cap and the shares of
// server.admission(); further peers wait in the listen queue, and one past
// its user's share is closed at once.
[[noreturn]] void acceptForever(Server& server, int listener);

}  // namespace vardok
