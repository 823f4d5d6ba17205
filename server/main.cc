// The authentication server: listens on the fixed socket path (or the one a
// service manager hands over) and serves every connection on a thread of
// its own until SIGTERM, SIGINT or SIGHUP stops it.  It takes -h/--help
// and -V/--version and no other argument; VARDOK_MEMORY_BUDGET sets the
// memory budget, and a credential vardok-secret the secret.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/startup.h"
#include "server/cgroups.h"
#include "server/credential.h"
#include "server/limits.h"
#include "server/memory_watch.h"
#include "server/server.h"
#include "server/service.h"
#include "server/uid_owners.h"
#ifdef VARDOK_TEST_HOOKS
#include "tests/support/server_hooks.h"
#endif

int main(int argc, char** argv) {
  if (!vardok::startSafely()) return 1;
  // Answered before anything else: an option never touches the socket path.
  if (std::optional<int> answered = vardok::answerCommandLine(argc, argv)) return *answered;
  // Before any thread starts, so that every thread inherits the mask and
  // only the stopping thread takes these signals.
  if (vardok::Status blocked = vardok::blockStopSignals(); !blocked) {
    vardok::logLine(blocked.error().text());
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
  // The C++ library binds its own calls into the C library on first use
  // (the program's own are bound at start), and binding one saves the
  // vector registers on the stack, with whatever piece of a token they
  // held just then.  Those that a connection's thread makes, the clock
  // that the bounds of peers read and the wake-ups of those waiting for
  // room, are bound now, before any secret exists.
  (void)std::chrono::steady_clock::now();
  {
    std::condition_variable bound;
    bound.notify_one();
    bound.notify_all();
  }
  // The bounds of the whole process, before any peer can connect: one
  // memory budget for what peers make it hold, and as many connections as
  // every limit of the machine leaves room for.
  vardok::Result<std::size_t, std::string> budget = vardok::memoryBudgetFromEnvironment();
  if (!budget) {
    vardok::logLine(budget.error());
    return 1;
  }
  const vardok::MachineLimits machine = vardok::machineLimits(budget.value());
  const vardok::ConnectionCap cap = vardok::capFromLimits(machine);
  const vardok::ServerLimits limits{budget.value(), cap.connections, cap.limit,
                                    vardok::capBesideTasks(machine)};
  // An administrator's secret, given as a credential, is read before the
  // socket is touched: one that cannot be read stops the start.
  vardok::LockedBytes given;
  if (vardok::Result<void, std::string> got = vardok::secretFromCredential(given); !got) {
    vardok::logLine(got.error());
    return 1;
  }
  // Whose subordinate uids are whose, read before any peer comes.
  (void)vardok::hostUidOwners();
  // The memory really held is watched against the cgroup's limit, or else
  // against what the budget and the cap allow together.
  std::optional<vardok::MemoryGauge> memory =
      vardok::memoryGauge(vardok::ownCgroupFile(), "/sys/fs/cgroup",
                          vardok::reckonedMemory(budget.value(), cap.connections));
  vardok::Result<vardok::Listener, std::string> listener = vardok::openListener(vardok::sockPath);
  if (!listener) {
    vardok::logLine(listener.error());
    return 1;
  }
  vardok::logAt(vardok::LogPriority::notice, vardok::capLine(cap));
  if (std::optional<std::string> over = vardok::budgetOverMemoryLine(machine))
    vardok::logAt(vardok::LogPriority::refusal, *over);
  const vardok::ServiceManager manager = vardok::ServiceManager::fromEnvironment();
  if (vardok::Status stopping = vardok::stopOnSignals(listener.value(), vardok::sockPath, manager);
      !stopping) {
    vardok::logLine(stopping.error().text());
    return 1;
  }
  vardok::consoleWrite(std::string("Server listening on ") + vardok::sockPath + "\n");
  vardok::consoleWrite("Waiting for connections...\n");
  if (vardok::Status told = manager.notify("READY=1"); !told)
    vardok::logAt(vardok::LogPriority::refusal, "notify: " + told.error().text());
  // Lives until the process ends: connection threads are never joined.
  static vardok::Server server(nullptr, limits, std::move(memory));
  if (!given.empty()) {
    server.secrets().establish(std::move(given));
    vardok::logAt(vardok::LogPriority::notice, std::string("secret established from credential ") +
                                                   vardok::secretCredentialName);
  }
#ifdef VARDOK_TEST_HOOKS
  vardok::installTestHooks(server);  // a build for tests alone (tests/support/server_hooks.h)
#endif
  vardok::acceptForever(server, listener.value().fd.get());
}
