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
#include <cstdio>
#include <cstring>
#include <latch>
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
#include "tests/support/long_lines.h"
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
// With a rate, the reader takes no more than that many bytes a second, as
// a terminal over a slow link or a log shipper would.
class ServerOnOnePipe {
 public:
  explicit ServerOnOnePipe(std::size_t bytesPerSecond = 0) : rate_(bytesPerSecond) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    (void)::fcntl(readEnd.get(), F_SETPIPE_SZ, 4096);
    char bin[] = VARDOK_SERVER_BIN;
    char* argv[] = {bin, nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      test::endWithParent(parent);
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
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (n <= 0) {
          ended_ = true;
          seen_.notify_all();
          return;
        }
        out_.append(piece, static_cast<std::size_t>(n));
        seen_.notify_all();
      }
      // The time these bytes take on the link; an idle link saves none up.
      if (rate_ != 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate_));
    }
  }

  std::size_t rate_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable seen_;
  std::string out_;
  bool ended_ = false;
};

// Six peers send Twalks whose lines are the longest a message makes (16
// names of escaped bytes, newlines among them) while six others send size
// fields below 4, each of which the server logs, for five seconds.  A log
// line written in the middle of a console line would cut it in two, and
// the peer's text after the cut would stand as a line of its own.
TEST_F(ConsoleStreams, ConsoleAndLogOnOneSlowPipeKeepEveryLineWhole) {
  ServerOnOnePipe server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitFor("Waiting for connections...\n")) << server.stop();

  constexpr int kTalkers = 6, kBadSizes = 6;
  constexpr std::size_t kName = 1000;
  constexpr char kBytes[kTalkers] = {'\n', '\x1b', '\r', '\x01', '\x02', '\x7f'};
  std::set<std::string> allowed = {"Server listening on /tmp/vardok-test.sock",
                                   "Waiting for connections...", "New connection from @"};
  std::vector<Message> walks;
  for (int p = 0; p < kTalkers; ++p) {
    const auto tag = static_cast<std::uint16_t>(p);
    allowed.insert(test::longWalkLine(tag, kBytes[p], kName));
    allowed.insert(test::longWalkReplyLine(tag));
    walks.push_back(test::longWalk(tag, kBytes[p], kName));
  }

  const auto end = std::chrono::steady_clock::now() + 5s;
  std::atomic<long> replies{0}, closes{0}, failures{0};
  std::vector<std::thread> peers;
  peers.reserve(kTalkers + kBadSizes);
  for (int p = 0; p < kTalkers; ++p)
    peers.emplace_back([&, p] {
      Conn c;
      while (std::chrono::steady_clock::now() < end) {
        Result<Message> r = c.call(walks[p]);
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

// The console of the server on a pipe read at 80 KiB/s.  One peer sends
// Tauths with names of 60,000 bytes, each escaped byte four characters,
// without a pause, while an honest peer runs ten whole exchanges.  Every
// line is written whole under one lock, so the lines of the honest peer
// wait behind the flood's: each exchange may take only as long as its
// thirteen lines and as many of the flood's, a bounded few KiB a line.
TEST_F(ConsoleStreams, OnePeerCannotPaceTheConsoleForEveryone) {
  constexpr std::size_t kRate = std::size_t{80} * 1024;
  ServerOnOnePipe server(kRate);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitFor("Waiting for connections...\n")) << server.stop();

  Message auth = test::exchangeRequests("")[1];
  auth.uname.assign(60000, '\x01');
  auth.aname.assign(60000, '\x02');
  std::atomic<bool> stop{false}, floodEnded{false};
  std::atomic<long> floods{0};
  // Let go once three floods are answered, or the flood has ended.
  constexpr long kUnderWay = 3;
  std::latch underWay(kUnderWay);
  std::thread flood([&] {
    Conn c;
    while (!stop) {
      Result<Message> r = c.call(auth);
      if (!r || r.value().type != Rauth) break;
      if (++floods <= kUnderWay) underWay.count_down();
    }
    floodEnded = true;
    if (const long n = floods; n < kUnderWay) underWay.count_down(kUnderWay - n);
  });
  underWay.wait();
  EXPECT_FALSE(floodEnded);

  constexpr auto kBound = 10s;  // about 0.1 s an exchange is what it costs
  std::string figures;
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string token = Conn().exchange("s3cret");
    const auto took = std::chrono::steady_clock::now() - start;
    char ms[24];
    (void)std::snprintf(ms, sizeof ms, " %.1f",
                        std::chrono::duration<double, std::milli>(took).count());
    figures += ms;
    EXPECT_EQ(token.size(), 33u) << i << ": " << token;
    EXPECT_LT(took, kBound) << i;
  }
  const double all =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  stop = true;
  flood.join();
  const std::string out = server.stop();
  std::printf("honest exchanges (ms):%s\n", figures.c_str());
  std::printf("flood Tauths meanwhile: %ld in %.2f s; console bytes: %zu\n", floods.load(), all,
              out.size());
  EXPECT_EQ(test::countOf(out, "\u2713 Client attached successfully\n"), 10);
}

// Under a file-size limit, with its console in a file, the longest lines
// that a message makes (some 2.4 KB with its reply's) reach the limit
// after some four hundred.  The
// write past it must fail and be dropped: the server goes on serving with
// the secret it holds.
TEST_F(ConsoleStreams, ServerOutlivesTheFileSizeLimitOfItsConsole) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  constexpr long kLimit = 1000000;
  test::ServerProcess server(
      test::ServerOptions{.command = {"prlimit", "--fsize=" + std::to_string(kLimit)}});
  ASSERT_TRUE(server.waitUntilListening()) << server.err();
  const std::string token = Conn().exchange("s3cret");
  ASSERT_EQ(token.size(), 33u) << token;

  const Message walk = test::longWalk(1, '\x01', 60000);
  const long lineSize = static_cast<long>(test::longWalkLine(1, '\x01', 60000).size() +
                                          test::longWalkReplyLine(1).size()) +
                        2;
  Conn flood;
  for (long i = 0; i < 2 * kLimit / lineSize; ++i) {
    Result<Message> r = flood.call(walk);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(r.value().type, Rerror) << i;
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(Conn().exchange("s3cret"), token);
  EXPECT_EQ(Conn().exchange("other").substr(0, 1), "!");
  EXPECT_TRUE(server.running());
  const long written = static_cast<long>(server.out().size());
  EXPECT_LE(written, kLimit);
  EXPECT_GT(written, kLimit - lineSize) << "the limit was never reached";
}

}  // namespace
}  // namespace vardok
