// The small shared pieces: the log line's prefix and ending, the random
// hex string, and the end of the children that tests start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <set>

#include "platform/io.h"
#include "platform/log.h"
#include "platform/random_hex.h"
#include "protocol/error.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/child_process.h"
#include "tests/support/isolation.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

TEST(Log, PrefixesDateAndTimeAndEndsEachLineOnce) {
  const std::regex stamp("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {{"accept: boom", "accept: boom\n"}, {"ends\n", "ends\n"}, {"", "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::CaptureStderr err;
    logLine(c.message);
    const std::string line = err.text();
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
    EXPECT_EQ(line.substr(20), c.want);
  }
}

TEST(RandomHex, ThirtyTwoLowerCaseHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = randomHex();
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The test process that a test of the suite would be: starts a child that
// sleeps for a minute, the one way or the other, reports its pid and
// waits to be killed.
[[noreturn]] void startChildAndWait(bool asServer, int report) {
  // Never destroyed: the process ends by SIGKILL alone.
  static std::optional<test::ServerProcess> server;
  static std::optional<test::ChildProcess> child;
  pid_t pid = -1;
  if (asServer) {
    // Run as "sh -c ... server", as a command in front of the server is.
    pid = server.emplace(test::ServerOptions{.command = {"/bin/sh", "-c", "exec sleep 60"}}).pid();
  } else if (auto started = test::ChildProcess::start("/bin/sleep", {"60"}); started) {
    pid = child.emplace(std::move(started).value()).pid();
  }
  (void)!::write(report, &pid, sizeof pid);
  for (;;) ::pause();
}

// A child that the support starts ends with the test process, even one
// killed by SIGKILL (as ctest ends a test at its timeout), so that no
// server of a killed test runs on; and a child whose test has gone before
// it could ask for that ends at once.
TEST(Children, EndWithTheTestThatStartedThem) {
  // Made here, so that this process removes what the server's files leave.
  ASSERT_FALSE(test::scratchDir().empty());
  for (const bool asServer : {false, true}) {
    SCOPED_TRACE(asServer ? "ServerProcess" : "ChildProcess");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << errnoText(errno);
    UniqueFd report(fds[0]);
    UniqueFd reportEnd(fds[1]);
    const pid_t testPid = ::fork();
    ASSERT_GE(testPid, 0) << errnoText(errno);
    if (testPid == 0) startChildAndWait(asServer, reportEnd.get());
    reportEnd.reset();
    pid_t child = -1;
    ASSERT_EQ(::read(report.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    // Open while the child runs, it becomes readable when the child ends,
    // whoever has taken the child over.
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(ended.valid()) << errnoText(errno);
    ASSERT_EQ(::kill(testPid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(testPid, nullptr, 0), testPid);
    pollfd p{.fd = ended.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 20000);
    EXPECT_EQ(ready, 1) << "the child lives on after its test was killed";
    if (ready != 1) (void)::kill(child, SIGKILL);
  }
  {
    SCOPED_TRACE("a test that has gone already");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << errnoText(errno);
    if (child == 0) {
      test::endWithParent(::getppid() + 1);  // some other process than its parent
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 127) << "it went on";
  }
}

}  // namespace
}  // namespace vardok
