#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "protocol/error.h"

namespace vardok::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string systemText(std::string_view operation) {
  return std::string(operation) + ": " + errnoText(errno);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec. The copies dup2 makes for the child's streams don't carry that flag, so
// they stay open in the new program.
Result<Pipe, std::string> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemText("pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// In the child between fork and exec: only async-signal-safe calls.  An
// exec failure sends its errno through `status`, which exec closes.
[[noreturn]] void execChild(char* const argv[], pid_t parent, int devNull, int out, int err,
                            int status) {
  endWithParent(parent);
  if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0) {
    int e = errno;
    (void)!::write(status, &e, sizeof e);
    ::_exit(127);
  }
  // The child starts with its three streams alone, whatever the test runner
  // left open; `status` is kept for the exec failure below.
  const auto keep = static_cast<unsigned>(status);
  // With `status` at 9 this closes 3 to 8, and the next call closes 10 upwards. With `status` at 3
  // there is no gap, and the range 3 to 2 would be invalid.
  if (keep > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, keep - 1, 0);
  ::close_range(keep + 1, ~0u, 0);
  ::execv(argv[0], argv);
  int e = errno;
  (void)!::write(status, &e, sizeof e);
  ::_exit(127);
}

// Reads the errno that a failed exec left, or 0 once exec has closed the pipe.
int execErrno(int statusFd) {
  int e = 0;
  for (;;) {
    ssize_t n = ::read(statusFd, &e, sizeof e);
    // End of stream gives n == 0, which means the exec went through; a full int is the child's
    // errno.
    if (n >= 0) return n == static_cast<ssize_t>(sizeof e) ? e : 0;
    if (errno != EINTR) return errno;
  }
}

// Appends what `fd` has to `into`; closes it at end of stream.
void drain(UniqueFd& fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd.reset();
}

// An exit(3) gives exited true and status 3; a death by SIGKILL leaves exited false and status -1,
// with signal 9.
ChildProcess::Exit exitOf(int status) {
  ChildProcess::Exit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

}  // namespace

Result<ChildProcess, std::string> ChildProcess::start(const std::string& program,
                                                      const std::vector<std::string>& args) {
  auto out = makePipe();
  if (!out) return out.error();
  auto err = makePipe();
  if (!err) return err.error();
  auto status = makePipe();
  if (!status) return status.error();
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.valid()) return systemText("open /dev/null");

  // The argument array is built before the fork, since allocating in the child isn't
  // async-signal-safe. It points into `strings`, which must not change from here on.
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Taken before the fork, so the child can compare it with its getppid() and notice a parent that
  // has already ended.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return systemText("fork");
  if (pid == 0)
    execChild(argv.data(), parent, devNull.get(), out.value().write.get(), err.value().write.get(),
              status.value().write.get());
  // While the parent holds its own copy of the write end, the read below would never see end of
  // stream and would hang after a successful exec.
  status.value().write.reset();
  if (int e = execErrno(status.value().read.get()); e != 0) {
    int st = 0;
    // A child whose exec failed exits by itself, and is reaped here because no ChildProcess will
    // own it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return "exec " + program + ": " + errnoText(e);
  }
  // The parent's write ends of both output pipes close as the locals go away, which lets the
  // readers see end of stream when the child's side closes.
  return ChildProcess(pid, std::move(out.value().read), std::move(err.value().read));
}

void endWithParent(pid_t parent) noexcept {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Asked too late, the signal never comes: the parent is gone already,
  // and the child belongs to whichever process took it over.
  if (::getppid() != parent) ::_exit(127);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      outFd_(std::move(o.outFd_)),
      errFd_(std::move(o.errFd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  // The moved-from object must not kill or reap the child in its destructor.
  o.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> ChildProcess::outLines() const { return completeLines(out_); }

// Open pipes are packed from slot 0, so with standard output ended, standard error sits in slot 0
// with its own owner and buffer beside it.
bool ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  UniqueFd* owners[2];
  std::string* sinks[2];
  if (outFd_.valid()) {
    fds[n] = {outFd_.get(), POLLIN, 0};
    owners[n] = &outFd_;
    sinks[n++] = &out_;
  }
  if (errFd_.valid()) {
    fds[n] = {errFd_.get(), POLLIN, 0};
    owners[n] = &errFd_;
    sinks[n++] = &err_;
  }
  if (n == 0) return false;
  int ready = ::poll(fds, n, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;  // timeout or EINTR: the caller looks again
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].revents != 0) drain(*owners[i], *sinks[i]);
  return true;
}

bool ChildProcess::waitUntil(const std::function<bool(const ChildProcess&)>& done,
                             std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  // The condition is tested before the clock, so output already read can satisfy it even with a
  // deadline of zero.
  while (!done(*this)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // Each poll lasts at most 100 ms: with 250 ms left it waits up to 100, then `done` and the
    // clock are looked at again.
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) return done(*this);
  }
  return true;
}

// Searches everything read since the start, so a line that arrived before the call matches at
// once.
bool ChildProcess::waitForLine(std::string_view line, std::chrono::milliseconds deadline) {
  return waitUntil(
      [line](const ChildProcess& c) {
        for (const std::string& l : c.outLines())
          if (l == line) return true;
        return false;
      },
      deadline);
}

// The check on pid_ matters: kill with -1 would signal every process the test may signal.
bool ChildProcess::signal(int sig) { return pid_ >= 0 && ::kill(pid_, sig) == 0; }

// Output is drained first, because a child blocked on a full pipe would never exit. If that uses
// up the deadline, the child is still polled once, so one that has already ended is reported.
std::optional<ChildProcess::Exit> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (pid_ < 0) return std::nullopt;
  const auto end = Clock::now() + deadline;
  (void)waitUntil([](const ChildProcess& c) { return !c.outFd_.valid() && !c.errFd_.valid(); },
                  deadline);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may be given to another process, so neither signal nor the
      // destructor may use it again.
      pid_ = -1;
      return exitOf(st);
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= end) return std::nullopt;
    // A child can close its streams some time before it exits, hence the short sleeps between
    // tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child that has ended but isn't reaped still accepts the signal, so its exit is returned as
// usual.
std::optional<ChildProcess::Exit> ChildProcess::stop(std::chrono::milliseconds deadline) {
  if (!signal(SIGTERM)) return std::nullopt;
  return wait(deadline);
}

Result<Finished, std::string> runToEnd(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds deadline) {
  auto started = ChildProcess::start(program, args);
  if (!started) return started.error();
  ChildProcess child = std::move(started).value();
  std::optional<ChildProcess::Exit> exit = child.wait(deadline);
  // Returning here destroys `child`, which kills and reaps the program that overran. A nonzero
  // exit status isn't an error and comes back in Finished.
  if (!exit) return program + " did not end before the deadline; output so far:\n" + child.out();
  return Finished{*exit, child.out(), child.err()};
}

std::string afterStartLine(std::string_view log) {
  const std::size_t nl = log.find('\n');
  const std::string_view first = log.substr(0, nl);
  // After the date and time stamp of 20 characters, or the journal's
  // priority of 3.
  const std::size_t stamp = first.size() > 3 && first[0] == '<' && first[2] == '>' ? 3 : 20;
  // The min keeps substr from throwing on a first line shorter than the stamp. A line such as
  // "<6>serving ..." has a stamp of 3 and is dropped; a log with no newline yet is returned whole.
  if (nl == std::string_view::npos ||
      first.substr(std::min<std::size_t>(stamp, first.size())).rfind("serving ", 0) != 0)
    return std::string(log);
  return std::string(log.substr(nl + 1));
}

bool pipeFull(int fd) {
  int unread = 0;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (size <= 0 || page <= 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return false;
  // A pipe of two pages or fewer (a user past its pipe pages) is full only
  // when nothing more fits.
  return size > 2 * page ? unread >= size - 2 * page : unread >= size;
}

std::string withoutPeerLines(std::string_view log) {
  static const std::regex peerLine(
      R"((<\d>|\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )uid \d+ pid \d+: secret (established|verified|refused))");
  std::string out;
  while (!log.empty()) {
    const std::size_t nl = log.find('\n');
    const std::string_view line = log.substr(0, nl);
    if (!std::regex_match(line.begin(), line.end(), peerLine))
      out.append(log.substr(0, nl == std::string_view::npos ? nl : nl + 1));
    if (nl == std::string_view::npos) break;
    log.remove_prefix(nl + 1);
  }
  return out;
}

// "a\n\nb" gives "a" and an empty line; "b" is held back until its newline arrives, so waitForLine
// can't match a half-read line.
std::vector<std::string> completeLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
    lines.emplace_back(text.substr(start, nl - start));
  return lines;
}

}  // namespace vardok::test
