// What lies around the server's request handling: its command line, the
// notices it sends a service manager, and its stop on a signal.
//
//   if (std::optional<int> answered = answerCommandLine(argc, argv)) return *answered;
//   if (Status s = blockStopSignals(); !s) ...               // before any thread
//   Result<Listener, std::string> l = openListener(sockPath);
//   ServiceManager manager = ServiceManager::fromEnvironment();
//   stopOnSignals(l.value(), sockPath, manager);           // a thread of its own
//   manager.notify("READY=1");
//
// Socket activation and readiness follow systemd's documented protocol
// (LISTEN_PID, LISTEN_FDS, descriptor 3; a datagram to NOTIFY_SOCKET),
// written out here in a few lines: libsystemd would add a shared library
// to a program that loads nothing else beyond the C and C++ runtimes, for
// two calls of a handful of system calls each.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io.h"
#include "protocol/result.h"
#include "server/listener.h"

namespace vardok {

// The server's version, as the build names it.
std::string_view serverVersion();

// The options: "-h"/"--help" print the usage on standard output and
// "-V"/"--version" one line with the version, each with status 0; any
// other argument is named on standard error with the usage, status 2.
// None when there is no argument and the server is to run.
std::optional<int> answerCommandLine(int argc, char** argv);

// The service manager's notification socket, read from NOTIFY_SOCKET once.
class ServiceManager {
 public:
  static ServiceManager fromEnvironment();
  bool present() const { return length_ != 0; }
  // Sends `state` ("READY=1", "STOPPING=1") in one datagram; nothing
  // without a manager.  Unless `wait`, a manager whose queue is full
  // misses it (EAGAIN) instead of holding up the caller.
  Status notify(std::string_view state, bool wait = true) const;

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;  // 0: no manager
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts later: only the thread of stopOnSignals takes them.
Status blockStopSignals();

// Before stopOnSignals: a stop signal that has come, or comes within
// `wait`; none otherwise.
std::optional<int> stopSignalWithin(std::chrono::milliseconds wait);
// Ends the process on a stop signal that came before it listened: the
// stop's log line, status 0, nothing at the path to remove.
[[noreturn]] void stopBeforeListening(int sig);

// Starts the thread that waits for SIGTERM, SIGINT or SIGHUP and then
// stops the process within a moment whatever its console is doing:
// "STOPPING=1" to the manager, the socket file at `path` removed if it was
// still the one `listener` bound when looked at, one log line where the log
// can take it at once, status 0.  The look and the removal by path are two
// system calls, not one step: a later server that binds the path between
// them loses its file.  Connections being served end with the process;
// what they held of a secret goes with its memory (the process is
// undumpable).
Status stopOnSignals(const Listener& listener, const std::string& path,
                     const ServiceManager& manager);

}  // namespace vardok
