// The bounds of the whole built server against crowds (on the real socket
// path, isolated like the other end-to-end tests): one memory budget for
// all connections, a connection cap with a share per user, and wrong
// secrets slowed down per user.  Peers of other users are children of the
// test that drop to another uid.  Each case prints its figures; the bounds
// on them leave room, and those on memory are not checked in sanitizer
// builds, whose memory costs far more.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/codec.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Conn;
using test::countOf;
using test::ServerOptions;
using test::ServerProcess;

const std::string kSecret = "process-bounds-secret";
constexpr long kMiB = 1024;  // in KiB, as /proc reports
constexpr uid_t kCrowdUid = 61000;
constexpr uid_t kOtherUid = 61001;
#ifdef VARDOK_SANITIZED
constexpr bool kMemoryBounds = false;
#else
constexpr bool kMemoryBounds = true;
#endif

// The server's socket is open to every user when it is bound under umask 0.
const std::vector<std::string> kOpenToAll = {"/bin/sh", "-c", "umask 000 && exec \"$0\""};

// One line to the test.
void say(int report, const std::string& line) { (void)writeAllFd(report, line + "\n"); }

// A child of the test that runs `body` as `uid` and reports through a pipe,
// one line per figure; it ends when the test lets it go (or goes itself).
class AsUser {
 public:
  using Body = std::function<void(int report, int letGo)>;

  AsUser(uid_t uid, const Body& body) {
    int report[2], letGo[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(letGo, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(letGo[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        say(report[1], "!cannot become uid " + std::to_string(uid));
        ::_exit(1);
      }
      body(report[1], letGo[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(letGo[0]);
    report_.reset(report[0]);
    letGo_.reset(letGo[1]);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser() {
    letGo_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The child's next line, without its newline; empty when none comes
  // before `deadline`.
  std::string line(std::chrono::milliseconds deadline = 30s) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      const std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{report_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      const ssize_t n = ::read(report_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // One byte on the child's `letGo` descriptor, for a child that waits for
  // a sign from the test before it goes on.
  bool poke() { return writeAllFd(letGo_.get(), std::string_view("!")).ok(); }
  // Lets the child end: its `letGo` descriptor reads the end of the stream.
  void letGo() { letGo_.reset(); }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
  UniqueFd letGo_;
  std::string buffered_;
};

// Blocks until the test pokes the child (true) or lets it go (false).
bool waitForPoke(int letGo) {
  char b;
  for (;;) {
    const ssize_t n = ::read(letGo, &b, 1);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The bytes of `m` on the wire.
Bytes wire(const Message& m) {
  Result<Bytes, CodecError> b = encodeMessage(m);
  return b ? b.value() : Bytes();
}

class ProcessBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VARDOK_SERVER_BIN).empty()) GTEST_SKIP() << "no server built";
    const std::string why = test::isolateSocketPath();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Starts the server and establishes kSecret.
  void start(const ServerOptions& options) {
    ::unlink("/tmp/vardok-test.sock");
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->waitUntilListening()) << server_->err();
    Conn first;
    ASSERT_TRUE(first.connected());
    token_ = first.exchange(kSecret);
    ASSERT_EQ(token_.size(), 33u) << token_ << server_->err();
  }

  // The time an exchange of `uid` with kSecret takes, as a child of the
  // test; fails the test when it does not give the stored token.
  double exchangeAs(uid_t uid) {
    const std::string token = token_;
    AsUser other(uid, [&token](int report, int) {
      const auto t0 = Clock::now();
      Conn c;
      const std::string got = c.connected() ? c.exchange(kSecret) : "!connect";
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      say(report, (got == token ? "ok " : "!" + got + " ") + std::to_string(ms));
    });
    const std::string line = other.line();
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << "uid " << uid << ": " << line << server_->err();
    return line.size() > 3 ? std::stod(line.substr(3)) : -1;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

void printFigure(const char* what, long kib) {
  std::printf("  %-52s %8.1f MiB\n", what, static_cast<double>(kib) / 1024.0);
}

// Sends Tauths with 60,000-byte user names on `c`, pipelined in batches,
// until one is refused; returns how many were accepted.
int fillFidTable(Conn& c) {
  Message auth = test::request(Tauth, 1);
  auth.uname.assign(60000, 'u');
  FdStream s(c.fd());
  constexpr int kBatch = 64;
  int accepted = 0;
  for (std::uint32_t afid = 0;; afid += kBatch) {
    Bytes batch;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      auth.afid = afid + i;
      const Bytes one = wire(auth);
      batch.insert(batch.end(), one.begin(), one.end());
    }
    if (!c.send(batch)) return accepted;
    bool refused = false;
    for (int i = 0; i < kBatch; ++i) {
      Result<Message> r = readMessage(s);
      if (!r) return accepted;
      if (r.value().type == Rauth) {
        ++accepted;
      } else {
        refused = true;
      }
    }
    if (refused) return accepted;
  }
}

// 48 connections fill their fid tables and then half-send a 16 MiB
// message each, far past a budget of 128 MiB together: what passes it is
// refused, the server stays within the budget and some room, serves an
// honest exchange meanwhile, and gives the memory back once they close.
TEST_F(ProcessBounds, MemoryBudgetBoundsACrowdOfConnections) {
  ServerOptions options;
  options.command = {"env", "VARDOK_MEMORY_BUDGET=128M"};
  options.console = false;  // thousands of console lines are not the point
  start(options);
  const long before = server_->rssKiB();
  constexpr int kCrowd = 48;
  std::vector<Conn> crowd(kCrowd);
  std::atomic<int> accepted{0};
  {
    std::vector<std::thread> fillers;
    fillers.reserve(8);
    for (int t = 0; t < 8; ++t)
      fillers.emplace_back([&, t] {
        for (int i = t; i < kCrowd; i += 8) accepted += fillFidTable(crowd[i]);
      });
    for (std::thread& t : fillers) t.join();
  }
  const long filled = server_->rssKiB();
  {
    Conn honest;
    EXPECT_EQ(honest.exchange(kSecret), token_) << "an honest exchange with the budget used up";
  }
  constexpr std::uint32_t kSize = 16u << 20;
  Bytes half(kSize / 2, 'x');
  const std::uint8_t head[] = {
      static_cast<std::uint8_t>(kSize), static_cast<std::uint8_t>(kSize >> 8),
      static_cast<std::uint8_t>(kSize >> 16), static_cast<std::uint8_t>(kSize >> 24), Twrite};
  std::copy(std::begin(head), std::end(head), half.begin());
  {
    std::vector<std::thread> senders;
    senders.reserve(crowd.size());
    for (Conn& c : crowd) senders.emplace_back([&] { (void)c.send(half); });
    for (std::thread& t : senders) t.join();  // sent, or closed by the server
  }
  Conn honest;
  ASSERT_TRUE(honest.connected());
  EXPECT_EQ(honest.exchange(kSecret), token_) << "an honest exchange while the crowd holds on";
  const long peak = server_->statusKiB("VmHWM");
  const int closed = countOf(server_->err(), "connection closed: memory budget");
  crowd.clear();
  // Their threads free what they held as they end, one after another: wait
  // until nearly all is back, then bound what is.
  long after = 0;
  (void)server_->waitFor([&](const std::string&, const std::string&) {
    after = server_->rssKiB();
    return after - before <= 16 * kMiB;
  });
  std::printf(
      "  %d Tauths of 60,000-byte names accepted on %d connections, %d of them closed "
      "for the budget\n",
      accepted.load(), kCrowd, closed);
  printFigure("RSS before", before);
  printFigure("RSS with the fid tables filled", filled);
  printFigure("peak RSS (VmHWM), budget 128 MiB", peak);
  printFigure("RSS once the crowd has closed", after);
  ASSERT_TRUE(server_->running()) << server_->err().substr(0, 4000);
  EXPECT_GT(closed, 0) << server_->err().substr(0, 4000);
  EXPECT_LT(accepted.load(), kCrowd * 280) << "the per-connection limit alone refused them";
  if (kMemoryBounds) {
    EXPECT_LE(peak, 128 * kMiB + 64 * kMiB);
    EXPECT_LE(after - before, 64 * kMiB) << "memory did not come back";
  }
  Conn again;
  EXPECT_EQ(again.exchange(kSecret), token_) << "the stored secret gives the same token";
}

// With 256 descriptors, one user opens 400 idle connections: it keeps at
// most half of what the cap leaves, the rest are closed at once with one
// log line, and a second user's exchange completes meanwhile.
TEST_F(ProcessBounds, OneUserHoldsAtMostHalfTheConnections) {
  ServerOptions options;
  options.nofile = 256;
  options.command = kOpenToAll;
  start(options);
  constexpr int kIdle = 400;
  AsUser crowd(kCrowdUid, [](int report, int letGo) {
    std::vector<Conn> idle(kIdle);
    int connected = 0;
    for (const Conn& c : idle) connected += c.connected() ? 1 : 0;
    say(report, std::to_string(connected));
    // Those past the share have been closed by the server by the time the
    // test pokes; the rest stay open, with nothing to read.
    if (!waitForPoke(letGo)) return;
    std::vector<pollfd> fds;
    fds.reserve(idle.size());
    for (const Conn& c : idle) fds.push_back({c.fd(), POLLIN, 0});
    int closed = 0;
    if (::poll(fds.data(), fds.size(), 0) >= 0)
      for (const pollfd& p : fds) closed += p.revents != 0 ? 1 : 0;
    say(report, std::to_string(closed));
    (void)waitForPoke(letGo);
  });
  const std::string connected = crowd.line();
  ASSERT_EQ(connected, std::to_string(kIdle)) << server_->err();
  // The second user's connection comes after all of the crowd's in the
  // listen queue: once it is served, each of those has been accepted.
  const double ms = exchangeAs(kOtherUid);
  Conn root;
  EXPECT_EQ(root.exchange(kSecret), token_);
  ASSERT_TRUE(crowd.poke());
  const std::string closedLine = crowd.line();
  ASSERT_FALSE(closedLine.empty());
  const int held = kIdle - std::stoi(closedLine);
  const int logged = countOf(server_->err(), "connections reached, connection closed");
  std::printf("  uid %u: %d connections held of %d, %d log line(s); uid %u's exchange %.1f ms\n",
              kCrowdUid, held, kIdle, logged, kOtherUid, ms);
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 128) << "more than half of the descriptors";
  EXPECT_EQ(logged, 1) << server_->err();
  EXPECT_GE(ms, 0.0);
  EXPECT_LT(ms, 5000.0) << "the second user's exchange did not complete within a few seconds";
  crowd.letGo();
}

// One user pipelines wrong secrets on 16 connections for 4 s: after 32 in
// a minute its comparisons come ten a second, so only about a hundred are
// answered, while another user's right secret is answered at once.
TEST_F(ProcessBounds, WrongSecretsOfOneUserAreSlowedDown) {
  ServerOptions options;
  options.command = kOpenToAll;
  options.console = false;
  start(options);
  constexpr int kConns = 16;
  AsUser guesser(kCrowdUid, [](int report, int) {
    std::vector<Conn> conns(kConns);
    std::vector<pollfd> fds;
    fds.reserve(conns.size());
    for (Conn& c : conns) {
      if (!c.connected() || !c.open()) {
        say(report, "!open");
        return;
      }
      fds.push_back({c.fd(), POLLIN, 0});
    }
    const Bytes guess = wire(test::exchangeRequests("wrong guess")[2]);
    constexpr int kAhead = 8;  // requests kept in flight on each connection
    for (Conn& c : conns)
      for (int i = 0; i < kAhead; ++i) (void)c.send(guess);
    say(report, "started");
    int answered = 0, failed = 0;
    const auto end = Clock::now() + 4s;
    while (Clock::now() < end) {
      if (::poll(fds.data(), fds.size(), 50) < 0) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        FdStream s(fds[i].fd);
        Result<Message> r = readMessage(s);
        if (!r) {
          fds[i].fd = -1;
          continue;
        }
        ++answered;
        if (r.value().ename == "authentication failed") ++failed;
        (void)conns[i].send(guess);
      }
    }
    say(report, std::to_string(answered) + " " + std::to_string(failed));
  });
  ASSERT_EQ(guesser.line(), "started") << server_->err();
  // Wait until the guesser is slowed down, then try another user's secret.
  ASSERT_TRUE(server_->waitFor([](const std::string&, const std::string& err) {
    return err.find("wrong secrets in a minute, slowed down") != std::string::npos;
  })) << server_->err();
  const double otherMs = exchangeAs(kOtherUid);
  const std::string figures = guesser.line();
  ASSERT_FALSE(figures.empty());
  const int answered = std::stoi(figures);
  const int refused = std::stoi(figures.substr(figures.find(' ') + 1));
  const int logged = countOf(server_->err(), "wrong secrets in a minute, slowed down");
  std::printf(
      "  uid %u: %d wrong secrets answered in 4 s on %d connections; uid %u's exchange "
      "%.1f ms meanwhile; %d log line(s)\n",
      kCrowdUid, answered, kConns, kOtherUid, otherMs, logged);
  EXPECT_EQ(answered, refused) << "every answer is a refusal";
  EXPECT_GE(answered, 32);
  EXPECT_LE(answered, 130) << "not slowed to ten a second";
  EXPECT_EQ(logged, 1) << server_->err();
  EXPECT_EQ(countOf(server_->err(), "uid " + std::to_string(kCrowdUid) + ": 32 wrong secrets"), 1);
  EXPECT_LT(otherMs, 2000.0) << "another user was slowed down";
  Conn root;
  EXPECT_EQ(root.exchange(kSecret), token_);
}

}  // namespace
}  // namespace vardok
