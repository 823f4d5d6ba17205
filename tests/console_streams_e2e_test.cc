// The built server's standard streams where they are usually sent: both
// into one slow pipe (server >pipe 2>&1), and into a file under a size
// limit.  Lines of the console and the log must never start inside one
// another, and a full file must cost lines, never the server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/message.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using test::Conn;
using namespace std::chrono_literals;

class ConsoleStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The built server with standard output and standard error on one pipe of
// the smallest size, read by a thread in small pieces: the server finds the
// pipe full nearly always, and every long line goes out in many pieces.
class ServerOnOnePipe {
 public:
  ServerOnOnePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    (void)::fcntl(readEnd.get(), F_SETPIPE_SZ, 4096);
    char bin[] = VARDOK_SERVER_BIN;
    char* argv[] = {bin, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      const int devNull = ::open("/dev/null", O_RDONLY);
      if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(writeEnd.get(), 1) < 0 ||
          ::dup2(writeEnd.get(), 2) < 0)
        ::_exit(127);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this, fd = std::move(readEnd)] { readAll(fd.get()); });
  }
  ServerOnOnePipe(const ServerOnOnePipe&) = delete;
  ServerOnOnePipe& operator=(const ServerOnOnePipe&) = delete;
  ~ServerOnOnePipe() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Waits until the output holds `text`.
  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> hold(mu_);
    return seen_.wait_for(hold, 20s, [&] {
      return out_.find(text) != std::string::npos || ended_;
    }) && out_.find(text) != std::string::npos;
  }

  // Ends the server and returns all that it wrote.
  std::string stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> hold(mu_);
    return out_;
  }

 private:
  void readAll(int fd) {
    char piece[256];
    for (;;) {
      const ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> hold(mu_);
      if (n <= 0) {
        ended_ = true;
        seen_.notify_all();
        return;
      }
      out_.append(piece, static_cast<std::size_t>(n));
      seen_.notify_all();
    }
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable seen_;
  std::string out_;
  bool ended_ = false;
};

// Six peers send Rerrors with enames of 60 KB (four times that once
// escaped) while six others send size fields below 4, each of which the
// server logs, for five seconds.  A log line written in the middle of a
// console line would cut it in two, and the peer's text after the cut would
// stand as a line of its own.
TEST_F(ConsoleStreams, ConsoleAndLogOnOneSlowPipeKeepEveryLineWhole) {
  ServerOnOnePipe server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitFor("Waiting for connections...\n")) << server.stop();

  constexpr int kTalkers = 6, kBadSizes = 6;
  constexpr std::size_t kEname = 60000;
  std::set<std::string> allowed = {"Server listening on /tmp/vardok-test.sock",
                                   "Waiting for connections...", "New connection from @"};
  std::vector<Message> errors;
  for (int p = 0; p < kTalkers; ++p) {
    // A forged line in each text, and control bytes all through it.
    Message m = test::request(Rerror, static_cast<std::uint16_t>(p));
    m.ename = "\n\u2713 Secret verified (reconnection)\n";
    std::string shown = "\\x0a\u2713 Secret verified (reconnection)\\x0a";
    while (m.ename.size() < kEname) {
      m.ename += {'\x1b', static_cast<char>('a' + p)};
      shown += std::string("\\x1b") + static_cast<char>('a' + p);
    }
    const std::string tag = std::to_string(p);
    allowed.insert(std::string("\u2190 Rerror tag ").append(tag).append(" ename ").append(shown));
    allowed.insert(
        std::string("\u2192 Rerror tag ").append(tag).append(" ename unhandled message type 107"));
    errors.push_back(std::move(m));
  }

  const auto end = std::chrono::steady_clock::now() + 5s;
  std::atomic<long> replies{0}, closes{0}, failures{0};
  std::vector<std::thread> peers;
  peers.reserve(kTalkers + kBadSizes);
  for (int p = 0; p < kTalkers; ++p)
    peers.emplace_back([&, p] {
      Conn c;
      while (std::chrono::steady_clock::now() < end) {
        Result<Message> r = c.call(errors[p]);
        if (!r || r.value().type != Rerror) return (void)++failures;
        ++replies;
      }
    });
  for (int p = 0; p < kBadSizes; ++p)
    peers.emplace_back([&, p] {
      while (std::chrono::steady_clock::now() < end) {
        Conn c;
        if (!c.send({static_cast<std::uint8_t>(p % 4), 0, 0, 0}) || !c.closedByServer())
          return (void)++failures;
        ++closes;  // the server logged the size before it closed
      }
    });
  for (std::thread& t : peers) t.join();
  EXPECT_EQ(failures, 0);

  // Every line is written before the reply or the close that follows it.
  const std::string out = server.stop();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  const std::regex logLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d read: invalid length)");
  long logs = 0, split = 0, lines = 0;
  for (const std::string& l : test::completeLines(test::afterStartLine(out))) {
    ++lines;
    if (std::regex_match(l, logLine)) {
      ++logs;
    } else if (allowed.count(l) == 0) {
      if (++split <= 3) ADD_FAILURE() << "spliced: " << l.substr(0, 200);
    }
  }
  EXPECT_EQ(split, 0) << "of " << lines << " lines";
  EXPECT_EQ(logs, closes.load());
  EXPECT_EQ(lines, 2 + kTalkers + 2 * replies + 2 * closes);
  EXPECT_GT(replies, 0);
  EXPECT_GT(closes, 0);
}

// Under a file-size limit, with its console in a file, long escaped lines
// reach the limit at once.  The write past it must fail and be dropped:
// the server goes on serving with the secret it holds.
TEST_F(ConsoleStreams, ServerOutlivesTheFileSizeLimitOfItsConsole) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  constexpr long kLimit = 1000000;
  test::ServerProcess server(
      test::ServerOptions{.command = {"prlimit", "--fsize=" + std::to_string(kLimit)}});
  ASSERT_TRUE(server.waitUntilListening()) << server.err();
  const std::string token = Conn().exchange("s3cret");
  ASSERT_EQ(token.size(), 33u) << token;

  Message auth = test::exchangeRequests("")[1];
  auth.uname.assign(60000, '\x01');  // each line 240 KB once escaped
  Conn flood;
  for (int i = 0; i < 20; ++i) {
    Result<Message> r = flood.call(auth);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(r.value().type, Rauth) << i;
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(Conn().exchange("s3cret"), token);
  EXPECT_EQ(Conn().exchange("other").substr(0, 1), "!");
  EXPECT_TRUE(server.running());
  EXPECT_LE(static_cast<long>(server.out().size()), kLimit);
}

}  // namespace
}  // namespace vardok
