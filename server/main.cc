// The authentication server: listens on the fixed socket path and serves
// every connection on a thread of its own until a signal ends the process.
// Arguments are ignored.

#include <csignal>
#include <ctime>

#include "protocol/console.h"
#include "protocol/log.h"
#include "server/server.h"

int main() {
  // A console whose reader has gone (server | head) drops its lines; it must
  // not end the server.  Sockets never raise the signal (MSG_NOSIGNAL).
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    vardok::logLine("signal SIGPIPE: cannot ignore it");
    return 1;
  }
  // The time zone is loaded now, while memory is plentiful: a log line
  // written when memory has run out must not need any.
  ::tzset();
  vardok::Result<vardok::UniqueFd, std::string> listener = vardok::listenUnix(vardok::sockPath);
  if (!listener) {
    vardok::logLine(listener.error());
    return 1;
  }
  vardok::consoleWrite(std::string("Server listening on ") + vardok::sockPath + "\n");
  vardok::consoleWrite("Waiting for connections...\n");
  // Lives until the process ends: connection threads are never joined.
  static vardok::Server server;
  vardok::acceptForever(server, listener.value().get());
}
