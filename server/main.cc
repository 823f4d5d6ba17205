// The authentication server: listens on the fixed socket path and serves
// every connection on a thread of its own until a signal ends the process.
// Arguments are ignored; VARDOK_MEMORY_BUDGET sets the memory budget.

#include <malloc.h>

#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "protocol/codec.h"
#include "server/server.h"

int main() {
  // First of all: from here on no other process of this user can trace
  // this one or read its memory, and a crash leaves no core file.
  const vardok::Status undumpable = vardok::makeUndumpable();
  // Before anything is opened: a closed standard stream would otherwise be
  // the next descriptor opened, and a peer's connection would get the lines.
  if (!vardok::openStandardStreams()) return 1;
  if (!undumpable) {
    vardok::logLine(undumpable.error().text());
    return 1;
  }
  // The codec's diagnostic line goes out under the same lock as the log.
  vardok::setDiagnosticSink(vardok::errorWrite);
  // A console whose reader has gone (server | head) or whose file is at its
  // size limit drops its lines; it must not end the server.
  if (const char* sig = vardok::ignoreWriteSignals()) {
    vardok::logLine(std::string("signal ") + sig + ": cannot ignore it");
    return 1;
  }
  // Blocks of 128 KiB and more (a large request's decoded data) are mapped
  // on their own and unmapped when freed.  Left to itself the allocator
  // raises that threshold after the first such free and keeps later blocks,
  // so memory that one connection used would stay with the process.  No
  // other thread runs yet.  It fails (0) only for a value out of range.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe)
  // The time zone is loaded now, while memory is plentiful: a log line
  // written when memory has run out must not need any.
  ::tzset();
  // The bounds of the whole process, before any peer can connect: one
  // memory budget for what peers make it hold, and as many connections as
  // the descriptors leave room for.
  vardok::Result<std::size_t, std::string> budget = vardok::memoryBudgetFromEnvironment();
  if (!budget) {
    vardok::logLine(budget.error());
    return 1;
  }
  const vardok::ServerLimits limits{budget.value(), vardok::connectionCap()};
  vardok::Result<vardok::UniqueFd, std::string> listener = vardok::listenUnix(vardok::sockPath);
  if (!listener) {
    vardok::logLine(listener.error());
    return 1;
  }
  vardok::consoleWrite(std::string("Server listening on ") + vardok::sockPath + "\n");
  vardok::consoleWrite("Waiting for connections...\n");
  // Lives until the process ends: connection threads are never joined.
  static vardok::Server server(nullptr, limits);
  vardok::acceptForever(server, listener.value().get());
}
