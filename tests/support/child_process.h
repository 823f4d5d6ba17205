// A built program run as a child of a test, with its standard output and
// standard error captured through pipes and read as they arrive.
//
//   auto started = ChildProcess::start(VARDOK_SERVER_BIN);
//   ASSERT_TRUE(started) << started.error();
//   ChildProcess server = std::move(started).value();
//   ASSERT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
//   ...
//   std::optional<ChildProcess::Exit> e = server.stop();   // SIGTERM, then reap
//
// A child that is still running when its ChildProcess goes out of scope is
// killed (SIGKILL) and reaped, on every way out of a test; one whose test
// is killed ends with it (see endWithParent).  Deadlines only
// keep a broken test from hanging; no test should depend on timing.
// One ChildProcess is driven by one thread at a time.  Output is read only
// inside the calls below; a child that writes more than a pipe holds
// (64 KiB) meanwhile blocks until one of them runs, so a test that makes a
// child talk a lot from other threads keeps calling waitUntil as it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "protocol/result.h"

namespace vardok::test {

inline constexpr std::chrono::milliseconds kChildDeadline{20000};

class ChildProcess {
 public:
  struct Exit {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int status = -1;      // exit status, when exited
    int signal = 0;       // the ending signal, when not exited
  };

  // Starts `program` with `args` as argv[1..], /dev/null as standard
  // input, and no other descriptor open beyond the three streams.  Fails with the reason (pipe,
  // fork or exec and the system's text).
  static Result<ChildProcess, std::string> start(const std::string& program,
                                                 const std::vector<std::string>& args = {});

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Everything read so far from standard output / standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The complete lines of out() so far, without their newlines.
  std::vector<std::string> outLines() const;

  // Reads output until `done` holds.  False when the deadline passes or
  // both pipes end first (then `done` is checked one last time).
  bool waitUntil(const std::function<bool(const ChildProcess&)>& done,
                 std::chrono::milliseconds deadline = kChildDeadline);
  // Reads output until standard output holds `line` as a whole line.
  bool waitForLine(std::string_view line, std::chrono::milliseconds deadline = kChildDeadline);

  // The reading end of standard output, for a look at what waits in it
  // unread (pipeFull).
  int outFd() const { return outFd_.get(); }

  // Closes the reading end of standard output: the child's next write there
  // finds no reader.
  void closeOutput() { outFd_.reset(); }

  // Sends `sig`; false when the child is already reaped or kill fails.
  bool signal(int sig);
  // Reads all output until both pipes end, then reaps the child.  Empty
  // when the deadline passes first; the child is then left to the
  // destructor.
  std::optional<Exit> wait(std::chrono::milliseconds deadline = kChildDeadline);
  // signal(SIGTERM), then wait().
  std::optional<Exit> stop(std::chrono::milliseconds deadline = kChildDeadline);

 private:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err)
      : pid_(pid), outFd_(std::move(out)), errFd_(std::move(err)) {}
  // Waits up to `timeout` for output and appends what is there; false when
  // both pipes have ended.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;  // -1 once reaped
  UniqueFd outFd_;
  UniqueFd errFd_;
  std::string out_;
  std::string err_;
};

// In a child between fork and exec (async-signal-safe): the child is
// killed when the test process `parent` ends, however it ends (ctest's
// SIGKILL at a timeout included), so that no server outlives the test
// that started it; should `parent` have ended already, the child ends
// here.  The signal comes when the thread that forked ends, so children
// are started by threads that outlive them; a program that changes its
// user (setpriv) clears it.
void endWithParent(pid_t parent) noexcept;

// Whether the pipe whose reading end is `fd` is within two pages of what
// it holds (the bytes unread in it against its size): a writer that goes
// on writing lines waits there for a reader, whose wait is seen thus
// without reading the writer's /proc, which a process that made itself
// undumpable keeps from all but root with CAP_SYS_PTRACE.  Two pages, as
// a line that does not fit in the last page's room takes a new page, and
// a reader frees a page only once it has read all of it.
bool pipeFull(int fd);

// Runs `program` to its end: its exit and its whole output.
struct Finished {
  ChildProcess::Exit exit;
  std::string out;
  std::string err;
};
Result<Finished, std::string> runToEnd(const std::string& program,
                                       const std::vector<std::string>& args = {},
                                       std::chrono::milliseconds deadline = kChildDeadline);

// Splits `text` into its complete lines, without their newlines; a last
// line without a newline is left out.
std::vector<std::string> completeLines(std::string_view text);

// The server's log without the line it starts with, the connection cap
// ("<date> serving at most N connections (limit)"), when it is there.
std::string afterStartLine(std::string_view log);

// The log without the lines that name the peer of each authentication
// event ("uid N pid P: secret established", "... verified", "... refused"),
// for tests of other lines.
std::string withoutPeerLines(std::string_view log);

}  // namespace vardok::test
