/*
 * Runs the server as a child process and lets a test watch and talk to it. The constructor forks
 * and execs with standard error, and with a console standard output too, sent to files in the
 * scratch folder; the wait methods poll that text for what the test expects. running() reaps the
 * child once it has ended and keeps its status in waitStatus_, which ended() and the destructor
 * rely on. Conn is a client on the fixed socket path: open() sends the first two steps of the
 * exchange and authenticate() the rest, in that order on one connection.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/stream.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"

namespace vardok::test {
namespace {

// The path is shared by the whole machine unless the process has its own /tmp, which is why tests
// call isolateSocketPath first.
constexpr const char* kPath = "/tmp/vardok-test.sock";

// The test's environment with `extra` ("NAME=value") in place of the
// entries of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so that an extra "HOME=/x" replaces "HOME=/root" but leaves
    // "HOMEPAGE=y" in place.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of `words`, which must therefore outlive the result and stay
// unchanged. The closing null is what exec needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  p.reserve(words.size() + 1);
  for (std::string& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

// In the child between fork and exec: only async-signal-safe calls.  A
// failure to set up ends the child with status 127, which the test sees as
// a server that never listened.
[[noreturn]] void execServer(char* const argv[], char* const envp[], const ServerOptions& o,
                             pid_t parent, const char* outPath, const char* errPath) {
  endWithParent(parent);
  // Fresh files, never through a link planted under their names.
  constexpr int kFresh = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL makes these opens fail if a file of that name exists, so the constructor has to unlink
  // the old ones first. The files are close-on-exec, but dup2 makes copies 1 and 2 without that
  // flag, and these survive the exec.
  const int out = o.console ? ::open(outPath, kFresh, 0600) : ::open("/dev/null", O_WRONLY);
  const int err = ::open(errPath, kFresh, 0600);
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  // The server counts its descriptors from its limit: one that it inherits
  // (the two files above, or whatever the test runner left open without
  // close-on-exec) takes the room of a connection, and a test of that room
  // would wait for a connection that the server cannot accept.
  ::close_range(3, ~0u, 0);
  // Lowered only after the files are open, as a small limit could make those opens fail. Soft and
  // hard limit are set alike, and both carry over the exec into the server.
  if (o.nofile != 0) {
    const rlimit r{o.nofile, o.nofile};
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(127);
  }
  for (const auto& [resource, value] : o.limits) {
    const rlimit r{value, value};
    if (::setrlimit(static_cast<__rlimit_resource_t>(resource), &r) != 0) ::_exit(127);
  }
  ::execvpe(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

// A file that cannot be opened gives an empty string, so a poll that starts before the child has
// made its files just finds no match yet.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search goes on one byte after the last match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

ServerProcess::ServerProcess(const ServerOptions& options)
    : console_(options.console),
      outPath_(scratchDir() + "/server.out"),
      errPath_(scratchDir() + "/server.err") {
  ::unlink(outPath_.c_str());  // no line of an earlier server may count
  ::unlink(errPath_.c_str());
  // The prefix, such as LimitedCgroup::command(), comes first and the program last, so the prefix
  // is what gets executed and it must start the program itself.
  std::vector<std::string> words = options.command;
  words.emplace_back(options.program.empty() ? std::string(VARDOK_SERVER_BIN) : options.program);
  std::vector<std::string> env = environmentWith(options.env);
  // All strings and pointer lists are built before the fork, because the child may not allocate
  // memory between fork and exec.
  const std::vector<char*> argv = pointers(words);
  const std::vector<char*> envp = pointers(env);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0)
    execServer(argv.data(), envp.data(), options, parent, outPath_.c_str(), errPath_.c_str());
}

ServerProcess::~ServerProcess() {
  // A child that has been reaped is not signalled, since its pid may by then belong to another
  // process. A failed fork leaves pid_ at -1, which kill would take to mean every process it may
  // signal.
  if (pid_ > 0 && !waitStatus_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ServerProcess::running() const {
  if (pid_ <= 0 || waitStatus_) return false;
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return true;
  // waitpid hands out the status once only, so it has to be kept here for ended(). If the wait
  // itself failed, -1 is kept and ended() says no more than "ended".
  waitStatus_ = r == pid_ ? status : -1;
  return false;
}

std::string ServerProcess::ended() const {
  std::string how = "ended";
  // This call comes first because it is what collects the status that the branches after it read.
  if (running())
    how = "is still running";
  else if (waitStatus_ && *waitStatus_ >= 0 && WIFEXITED(*waitStatus_))
    how = "exited with status " + std::to_string(WEXITSTATUS(*waitStatus_));
  else if (waitStatus_ && *waitStatus_ >= 0 && WIFSIGNALED(*waitStatus_))
    how = "killed by signal " + std::to_string(WTERMSIG(*waitStatus_));
  const std::string log = err();
  constexpr std::size_t tail = 2000;
  return "the server " + how + "; the end of its standard error:\n" +
         (log.size() > tail ? log.substr(log.size() - tail) : log);
}

bool ServerProcess::waitForOut(const std::string& text, int n,
                               std::chrono::milliseconds deadline) const {
  // Matches are counted from the start of the output, so `n` is the total since the server began,
  // not the number added since an earlier wait.
  return waitFor([&](const std::string& o, const std::string&) { return countOf(o, text) >= n; },
                 deadline);
}

bool ServerProcess::waitForErr(const std::string& text, int n,
                               std::chrono::milliseconds deadline) const {
  return waitFor([&](const std::string&, const std::string& e) { return countOf(e, text) >= n; },
                 deadline);
}

std::vector<std::string> ServerProcess::outLines() const { return completeLines(out()); }
std::vector<std::string> ServerProcess::errLines() const { return completeLines(err()); }

bool ServerProcess::waitUntilListening() {
  if (console_)
    return waitFor([](const std::string& o, const std::string&) {
      return o.find("Waiting for connections...\n") != std::string::npos;
    });
  // Without a console standard output goes to /dev/null, so the only sign is a connection that
  // succeeds. Each poll makes one and drops it at once, and the server sees these short
  // connections too.
  return waitFor([](const std::string&, const std::string&) { return Conn().connected(); });
}

long ServerProcess::statusKiB(const std::string& field) const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  const std::string key = field + ":";
  // For "VmRSS:   1234 kB" the key is "VmRSS:"; stol skips the blanks and stops before the unit,
  // giving 1234. A field that is not there, or a process that is gone, gives -1.
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

long ServerProcess::settledRssKiB(long bound, std::chrono::milliseconds deadline) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long rss = rssKiB();
  long lowest = rss;
  auto fell = start;
  // Waits while the value is above the bound, but gives up after 2 seconds without a new low, at
  // the deadline, or when the server ends. A fall from 9000 to 8000 starts the 2 seconds again; a
  // rise back to 8500 does not. The result is the last reading, not the lowest.
  while (rss > bound && Clock::now() - fell < std::chrono::seconds(2) &&
         Clock::now() - start < deadline && running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the poll's pace
    rss = rssKiB();
    if (rss < lowest) {
      lowest = rss;
      fell = Clock::now();
    }
  }
  return rss;
}

long ServerProcess::cpuTicks() const {
  std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
  // The program name in parentheses may itself hold blanks or parentheses, so fields are counted
  // from the last ")". Two characters on stands field 3, where the loop begins.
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
  // addr starts zeroed and at most one byte less than the array is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
  connected_ =
      fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Conn::Conn(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  // An empty or too long name ends the constructor before any connection is tried.
  if (name.empty() || name.size() >= sizeof own.sun_path) return;
  std::memcpy(own.sun_path, name.data(), name.size());
  // A leading "@" stands for the zero byte that begins an abstract socket name. Every byte within
  // the length counts in such a name, so "@ab" is bound with exactly 3 bytes and no padding.
  if (name[0] == '@') own.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&own), len) != 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
  connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool Conn::send(const Bytes& b) { return writeAllFd(fd_.get(), b).ok(); }

Result<Message> Conn::call(const Message& m) {
  FdStream s(fd_.get());
  Status w = writeMessage(s, m);
  // If the write fails no reply is awaited. Otherwise the next message on the connection is taken
  // for the reply, without comparing tags, so earlier replies must have been read first.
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
  // Starts at step 2, so open() must have succeeded on this connection. A result that begins with
  // "!" tells where the exchange failed; the data of the Rread is returned only once the attach
  // has been answered too.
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
  // 1500 ms become 1 second and 500000 microseconds. A timeout of zero means none to the kernel,
  // so a deadline of 0 would wait without end.
  timeval tv{static_cast<time_t>(deadline.count() / 1000),
             static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t b[256];
  for (;;) {
    // Bytes still on their way are read and dropped until the end of the stream shows. The timeout
    // applies to each read, so a server that keeps sending prolongs the wait. ECONNRESET also
    // means closed: the server went with bytes of ours unread.
    ssize_t n = ::read(fd_.get(), b, sizeof b);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

bool Conn::readByServer(std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int queued = 0;
    // On a Unix stream socket: what was sent and is not read yet.
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return false;
    // Zero says that the server has taken the bytes off the socket, not that it has acted on them.
    // The queue is looked at before the clock, so even a deadline of 0 gets one look.
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the poll's pace
  }
}

}  // namespace vardok::test
