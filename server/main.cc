// The authentication server: listens on the fixed socket path and serves
// every connection on a thread of its own until a signal ends the process.
// Arguments are ignored; VARDOK_MEMORY_BUDGET sets the memory budget.

#include <malloc.h>

#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/startup.h"
#include "server/limits.h"
#include "server/server.h"

int main() {
  if (!vardok::startSafely()) return 1;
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
  // every limit of the machine leaves room for.
  vardok::Result<std::size_t, std::string> budget = vardok::memoryBudgetFromEnvironment();
  if (!budget) {
    vardok::logLine(budget.error());
    return 1;
  }
  const vardok::ConnectionCap cap = vardok::machineConnectionCap(budget.value());
  const vardok::ServerLimits limits{budget.value(), cap.connections};
  vardok::Result<vardok::UniqueFd, std::string> listener = vardok::listenUnix(vardok::sockPath);
  if (!listener) {
    vardok::logLine(listener.error());
    return 1;
  }
  vardok::logLine(vardok::capLine(cap));
  vardok::consoleWrite(std::string("Server listening on ") + vardok::sockPath + "\n");
  vardok::consoleWrite("Waiting for connections...\n");
  // Lives until the process ends: connection threads are never joined.
  static vardok::Server server(nullptr, limits);
  vardok::acceptForever(server, listener.value().get());
}
