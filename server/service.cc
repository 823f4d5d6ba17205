#include "server/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/log.h"
#include "protocol/transcript.h"
#include "server/server.h"

#ifndef VARDOK_VERSION
#error "VARDOK_VERSION must name the build's version"
#endif

namespace vardok {
namespace {

// The usage, with the path that the server listens on.
std::string usageText() {
  return std::string("Usage: vardok-server [-h | --help | -V | --version]\nListens on ") +
         sockPath +
         " and serves every connection until SIGTERM,\n"
         "SIGINT or SIGHUP stops it.\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n";
}

sigset_t stopSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

// The stop's log line, fixed so that it needs no memory.
const char* stopLine(int sig) {
  switch (sig) {
    case SIGTERM: return "stopping on SIGTERM";
    case SIGINT: return "stopping on SIGINT";
    default: return "stopping on SIGHUP";
  }
}

struct StopPlan {
  std::string path;
  std::optional<std::pair<dev_t, ino_t>> boundFile;
  ServiceManager manager;
};

// Removes the socket file at `path` if it is still the one that was bound.
// The check is not exact: no system call removes a file by its identity,
// so the file is looked at (lstat) and then removed by its path (unlink),
// and a later server that binds the path between the two loses its file,
// its listener living on unreachable.  The window is two system calls
// wide, once, at a stop.
void removeOwnSocket(const StopPlan& plan) {
  if (!plan.boundFile) return;
  struct stat st {};
  if (::lstat(plan.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (st.st_dev != plan.boundFile->first || st.st_ino != plan.boundFile->second) return;
  if (::unlink(plan.path.c_str()) != 0) {
    const int err = errno;
    logLastLine(("stop: " + Error::system("unlink " + plan.path, err).text()).c_str(),
                LogPriority::failure);
  }
}

[[noreturn]] void waitForStop(const StopPlan& plan) {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  // Nothing from here on waits for anything that may stall: the manager is
  // told without waiting (a full queue misses the notice, and the end that
  // follows tells it all the same), and the stop line is written only where
  // the log can take it at once; a console that is not read holds the
  // line lock for as long as its reader sleeps.
  (void)plan.manager.notify("STOPPING=1", false);
  removeOwnSocket(plan);
  logLastLine(stopLine(sig), LogPriority::notice);
  // Connection threads are not waited for: whatever they are doing ends
  // here, with everything the process held, a write that a console keeps
  // waiting included.
  ::_exit(0);
}

}  // namespace

std::string_view serverVersion() { return VARDOK_VERSION; }

std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && (first == "-h" || first == "--help")) {
    consoleWrite(usageText());
    return 0;
  }
  if (argc == 2 && (first == "-V" || first == "--version")) {
    consoleWrite("server (vardok) " + std::string(serverVersion()) + "\n");
    return 0;
  }
  // The first one that is not understood: an option, or anything at all
  // after one.
  const bool option = first == "-h" || first == "--help" || first == "-V" || first == "--version";
  const char* wrong = option ? argv[2] : argv[1];
  const bool dashed = wrong[0] == '-';
  errorWrite(std::string("server: ") + (dashed ? "unknown option " : "unexpected argument ") +
             "\"" + escapedText(wrong) + "\"\n" + usageText());
  return 2;
}

ServiceManager ServiceManager::fromEnvironment() {
  ServiceManager m;
  const char* where = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  if (where == nullptr) return m;
  const std::size_t len = std::strlen(where);
  // A path, or an abstract name written with "@" for its first zero byte.
  if (len < 2 || len >= sizeof m.address_.sun_path || (where[0] != '/' && where[0] != '@'))
    return m;
  m.address_.sun_family = AF_UNIX;
  std::memcpy(m.address_.sun_path, where, len);
  if (where[0] == '@') m.address_.sun_path[0] = '\0';
  m.length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  return m;
}

Status ServiceManager::notify(std::string_view state, bool wait) const {
  if (!present()) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::system("socket", errno);
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT),
                    reinterpret_cast<const sockaddr*>(&address_), length_);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error::system("sendto NOTIFY_SOCKET", errno);
  return {};
}

std::optional<int> stopSignalWithin(std::chrono::milliseconds wait) {
  const sigset_t set = stopSignals();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec ts{static_cast<time_t>(secs.count()),
                    static_cast<long>(std::chrono::nanoseconds(wait - secs).count())};
  const int sig = ::sigtimedwait(&set, nullptr, &ts);
  if (sig > 0) return sig;
  return std::nullopt;  // none came (EAGAIN), or another signal came first (EINTR)
}

void stopBeforeListening(int sig) {
  logLastLine(stopLine(sig), LogPriority::notice);
  ::_exit(0);
}

Status blockStopSignals() {
  const sigset_t set = stopSignals();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return Error::system("pthread_sigmask", rc);
  return {};
}

Status stopOnSignals(const Listener& listener, const std::string& path,
                     const ServiceManager& manager) {
  StopPlan plan{path, listener.boundFile, manager};
  try {
    std::thread([](const StopPlan& p) { waitForStop(p); }, std::move(plan)).detach();
  } catch (const std::system_error& e) {
    return Error::system("start the stopping thread", e.code().value());
  } catch (const std::bad_alloc&) {
    return Error::system("start the stopping thread", ENOMEM);
  }
  return {};
}

}  // namespace vardok
