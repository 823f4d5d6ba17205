#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/stream.h"
#include "tests/support/exchange.h"

namespace vardok::test {
namespace {

constexpr const char* kPath = "/tmp/vardok-test.sock";

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execServer(char* const argv[], bool console, rlim_t nofile) {
  const int out = console ? ::open("/tmp/server.out", O_WRONLY | O_CREAT | O_TRUNC, 0600)
                          : ::open("/dev/null", O_WRONLY);
  const int err = ::open("/tmp/server.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (nofile != 0) {
    rlimit r{nofile, nofile};
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ::execvp(argv[0], argv);
  ::_exit(127);
}

}  // namespace

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

ServerProcess::ServerProcess(const ServerOptions& options) : console_(options.console) {
  ::unlink("/tmp/server.out");  // no line of an earlier server may count
  ::unlink("/tmp/server.err");
  std::vector<std::string> words = options.command;
  words.emplace_back(VARDOK_SERVER_BIN);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) execServer(argv.data(), options.console, options.nofile);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::running() const {
  int status;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

bool ServerProcess::waitUntilListening() {
  if (console_)
    return waitFor([](const std::string& o, const std::string&) {
      return o.find("Waiting for connections...\n") != std::string::npos;
    });
  return waitFor([](const std::string&, const std::string&) { return Conn().connected(); });
}

long ServerProcess::statusKiB(const std::string& field) const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

long ServerProcess::cpuTicks() const {
  std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

Conn::Conn() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
  connected_ =
      fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool Conn::send(const Bytes& b) { return writeAllFd(fd_.get(), b).ok(); }

Result<Message> Conn::call(const Message& m) {
  FdStream s(fd_.get());
  Status w = writeMessage(s, m);
  if (!w) return w.error();
  return readMessage(s);
}

bool Conn::open() {
  const std::vector<Message> steps = exchangeRequests("");
  Result<Message> rv = call(steps[0]);
  if (!rv || rv.value().type != Rversion) return false;
  Result<Message> ra = call(steps[1]);
  return ra && ra.value().type == Rauth;
}

std::string Conn::authenticate(const std::string& secret) {
  const std::vector<Message> steps = exchangeRequests(secret);
  Result<Message> rw = call(steps[2]);
  if (!rw) return "!" + rw.error().text();
  if (rw.value().type != Rwrite) return "!" + rw.value().ename;
  Result<Message> rr = call(steps[3]);
  if (!rr || rr.value().type != Rread) return "!read";
  Result<Message> rt = call(steps[4]);
  if (!rt || rt.value().type != Rattach) return "!attach";
  return std::string(rr.value().data.begin(), rr.value().data.end());
}

bool Conn::closedByServer(std::chrono::milliseconds deadline) {
  timeval tv{static_cast<time_t>(deadline.count() / 1000),
             static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t b[256];
  for (;;) {
    ssize_t n = ::read(fd_.get(), b, sizeof b);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace vardok::test
