#include "server/server.h"

#include <sys/socket.h>

#include <new>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/log.h"
#include "protocol/codec.h"
#include "server/connection_loop.h"
#include "server/listener.h"
#include "server/replies.h"
#include "server/uid_owners.h"

namespace vardok {
namespace {

// How failure texts name the listening socket: "read unix <path>: ...".
std::string socketName() { return std::string("unix ") + sockPath; }

// What a peer whose connection the memory watch ended is told.  Made when
// the server is, not when memory is first short.  Out of line, so that
// its record takes no room in the frame of every connection's thread.
[[gnu::noinline]] const Bytes& shortOfMemoryReply() {
  static const Bytes wire = [] {
    Result<Bytes, CodecError> b = encodeMessage(errorResp(NOTAG, shortOfMemoryText));
    return b ? b.value() : Bytes();
  }();
  return wire;
}

// Tells that peer why, without waiting: one that does not read gets no
// answer.
void tellShortOfMemory(int fd) {
  const Bytes& wire = shortOfMemoryReply();
  (void)::send(fd, wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

Server::Server(ConsoleSink sink, ServerLimits limits, std::optional<MemoryGauge> memory)
    : console_(sink ? std::move(sink) : ConsoleSink(consoleWrite)),
      budget_(limits.memoryBudget),
      admission_(ConnectionCap{limits.connections, limits.capLimit},
                 limits.besideTasks.value_or(ConnectionCap{limits.connections, limits.capLimit})),
      watch_(std::move(memory), trimHeap) {
  (void)shortOfMemoryReply();
}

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
    // While memory is short a new connection waits before it is served;
    // the watch may end it then or while it is served.
    MemoryWatch::Entry watched(watch_, user, conn.fd.get());
    if (watched.waitTurn())
      trimDue = serveRequests(conn.fd.get(), peerText(conn.peer), services(), *user, socketName());
    if (watched.ended()) {
      tellShortOfMemory(conn.fd.get());
      trimDue = true;
    }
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
