#include "server/server.h"

#include <new>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/log.h"
#include "server/connection_loop.h"
#include "server/listener.h"
#include "server/uid_owners.h"

namespace vardok {
namespace {

// How failure texts name the listening socket: "read unix <path>: ...".
std::string socketName() { return std::string("unix ") + sockPath; }

}  // namespace

Server::Server(ConsoleSink sink, ServerLimits limits)
    : console_(sink ? std::move(sink) : ConsoleSink(consoleWrite)),
      budget_(limits.memoryBudget),
      admission_(ConnectionCap{limits.connections, limits.capLimit},
                 limits.besideTasks.value_or(ConnectionCap{limits.connections, limits.capLimit})) {}

void Server::handle(Accepted conn) {
  bool trimDue = false;
  try {
    // A connection that was not admitted still answers to its user.
    Admission::Slot visit;
    PeerUser* user = conn.slot.user();
    if (user == nullptr) {
      visit = admission_.visit(peerUser(conn.fd.get()));
      user = visit.user();
    }
    trimDue = serveRequests(conn.fd.get(), peerText(conn.peer), services(), *user, socketName());
  } catch (const std::bad_alloc&) {
    // What the connection held is freed by now; the line itself needs no
    // memory, so it is written even when none is left.
    logFixedLine("connection closed: out of memory");
    trimDue = true;
  }
  // The user's share first: a peer that sees its connection closed and
  // connects again finds it given back.  The room under the cap only once
  // the descriptor is closed, so that the next accept has one.  Handing
  // the memory back to the system comes last: neither waits for it.
  conn.slot.leaveShare();
  conn.fd.reset();
  conn.slot.reset();
  if (trimDue) trimHeap();
}

void acceptForever(Server& server, int listener) {
  // Never destroyed, as this function never returns: the workers may
  // outlive everything else, even a call to exit().
  Acceptor acceptor(server.admission(), listener, socketName(),
                    [&server](Accepted conn) { server.handle(std::move(conn)); });
  acceptor.runForever();
}

}  // namespace vardok
