// The bounds of the whole built server against crowds (on the real socket
// path, isolated like the other end-to-end tests): one memory budget for
// all connections, a connection cap that follows the machine's limits
// (memory and tasks of a cgroup made for the case), shares that leave room
// for every user, and wrong secrets slowed down and bounded per user.  Peers of other users are
// children of the test that drop to another uid.  Each case prints its figures; the bounds on them
// leave room, and those on memory are not checked in sanitizer builds, whose memory costs far more.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/codec.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"
#include "server/limits.h"
#include "server/user_pace.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/long_lines.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

// How much longer a sanitizer build takes to serve the same load: the
// bounds on a waiting user's exchange are bounds on what the console's
// turns let through, not on the build's speed.
#ifdef VARDOK_SANITIZED
constexpr double kSlowerBuild = 4;
#else
constexpr double kSlowerBuild = 1;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Conn;
using test::countOf;
using test::LimitedCgroup;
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

constexpr uid_t kThirdUid = 61002;

// Why the cases whose peers are other users cannot run here, if they cannot.
std::string peerUsers() {
  return test::needsOtherUsers("run connections as other users", {kCrowdUid, kOtherUid, kThirdUid});
}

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

// Reads the server's standard output at `bytesPerSecond`, a slice every
// 10 ms, until `stop`; whatever it read is counted.
class SlowReader {
 public:
  SlowReader(UniqueFd fd, std::size_t bytesPerSecond) : fd_(std::move(fd)) {
    thread_ = std::thread([this, bytesPerSecond] {
      std::vector<char> slice(bytesPerSecond / 100);
      auto next = Clock::now();
      while (!stop_) {
        next += 10ms;
        std::this_thread::sleep_until(next);  // the pace is the point
        const ssize_t n = ::read(fd_.get(), slice.data(), slice.size());
        if (n <= 0) break;
        read_ += static_cast<std::size_t>(n);
      }
    });
  }
  ~SlowReader() {
    stop_ = true;
    thread_.join();
  }
  std::size_t read() const { return read_; }
  // The reading end, for a look at what waits in the pipe (pipeFull).
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> read_{0};
  std::thread thread_;
};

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

  // An exchange of `uid` with kSecret as a child of the test: "ok" when it
  // gives the stored token, else its Rerror text or failure after "!".
  struct Exchanged {
    std::string answer;
    double ms = -1;
  };
  // A reply that takes longer than `deadline` (none: 0) fails it.
  Exchanged exchangeLineAs(uid_t uid, std::chrono::seconds deadline = 0s) {
    const std::string token = token_;
    AsUser other(uid, [&token, deadline](int report, int) {
      const auto t0 = Clock::now();
      Conn c;
      const timeval tv{static_cast<time_t>(deadline.count()), 0};
      (void)::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string got = c.connected() ? c.exchange(kSecret) : "!connect";
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      say(report, std::to_string(ms) + " " + (got == token ? "ok" : got));
    });
    const std::string line = other.line(deadline == 0s ? 30s : 2 * deadline);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return {"!no answer: " + line, -1};
    return {line.substr(space + 1), std::stod(line.substr(0, space))};
  }
  // The time an exchange of `uid` takes; fails the test when it does not
  // give the stored token.
  double exchangeAs(uid_t uid) {
    const Exchanged e = exchangeLineAs(uid);
    EXPECT_EQ(e.answer, "ok") << "uid " << uid << ": " << server_->err().substr(0, 4000);
    return e.ms;
  }
  // The cgroup for the case; skipped when none can be made.
  bool makeCgroup(const std::string& controller, const std::string& v2File,
                  const std::string& v1File, const std::string& limit) {
    cgroup_ = std::make_unique<LimitedCgroup>(controller, v2File, v1File, limit);
    if (cgroup_->why().empty()) return true;
    std::printf("  no %s cgroup: %s\n", controller.c_str(), cgroup_->why().c_str());
    return false;
  }
  // Starts the server in the case's cgroup, with `nofile` descriptors (0:
  // the test's own limit) and no console: the lines of its connections
  // are not what these cases are about.
  void startInCgroup(rlim_t nofile) {
    ServerOptions options;
    options.nofile = nofile;
    options.command = cgroup_->command();
    options.console = false;
    start(options);
  }

  // Starts the server (as start() does) with its standard output read at
  // `bytesPerSecond` by what it returns; null when that cannot be set up.
  std::unique_ptr<SlowReader> startOnSlowConsole(std::size_t bytesPerSecond);

  std::unique_ptr<LimitedCgroup> cgroup_;  // outlives the server in it
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

void printFigure(const char* what, long kib) {
  std::printf("  %-52s %8.1f MiB\n", what, static_cast<double>(kib) / 1024.0);
}

// Sends Tauths with 60,000-byte user names on `c`, pipelined in batches,
// until one is refused; returns how many were accepted.  A batch's replies
// fit the few KiB that the server's socket keeps for a peer that does not
// read yet: past that the server waits for this reader, which is still
// sending a batch larger than its own socket's buffer.
int fillFidTable(Conn& c) {
  Message auth = test::request(Tauth, 1);
  auth.uname.assign(60000, 'u');
  FdStream s(c.fd());
  constexpr int kBatch = 8;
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
  VARDOK_SKIP_UNLESS(peerUsers());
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
  VARDOK_SKIP_UNLESS(peerUsers());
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

// The figure of the start line "serving at most 3,712 connections (memory)":
// the cap and the limit it names; 0 when there is no such line.
std::pair<long, std::string> capOf(const std::string& err) {
  const std::size_t at = err.find("serving at most ");
  if (at == std::string::npos) return {0, ""};
  std::string digits;
  std::size_t i = at + 16;
  for (; i < err.size() && (std::isdigit(static_cast<unsigned char>(err[i])) || err[i] == ','); ++i)
    if (err[i] != ',') digits += err[i];
  const std::size_t open = err.find('(', i), close = err.find(')', i);
  if (digits.empty() || open == std::string::npos || close == std::string::npos) return {0, ""};
  return {std::stol(digits), err.substr(open + 1, close - open - 1)};
}

// A user that opens `tries` connections and sends five small requests on
// each: it reports how many answered all five (those past its share were
// closed), and holds them until the test lets it go.
AsUser::Body holdWhatIsLetIn(int tries) {
  return [tries](int report, int letGo) {
    (void)::signal(SIGPIPE, SIG_IGN);
    std::vector<Message> five = {test::request(Tversion, NOTAG)};
    five[0].msize = 8192;
    five[0].version = "9P2000";
    for (std::uint32_t afid = 1; afid <= 4; ++afid) {
      Message auth = test::request(Tauth, static_cast<std::uint16_t>(afid));
      auth.afid = afid;
      auth.uname = "user";
      five.push_back(auth);
    }
    Bytes batch;
    for (const Message& m : five) {
      const Bytes one = wire(m);
      batch.insert(batch.end(), one.begin(), one.end());
    }
    std::vector<Conn> conns(static_cast<std::size_t>(tries));
    for (Conn& c : conns)
      if (c.connected()) (void)c.send(batch);
    int held = 0;
    for (Conn& c : conns) {
      if (!c.connected()) continue;
      FdStream s(c.fd());
      int answered = 0;
      for (; answered < 5; ++answered) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || !readMessage(s)) break;
      }
      if (answered == 5) {
        ++held;
      } else {
        c.close();
      }
    }
    say(report, std::to_string(held));
    (void)waitForPoke(letGo);
  };
}

// In a memory cgroup of 320 MiB with 8,192 descriptors and the default
// budget (a quarter of it): the test fills the budget with fid records on
// a few connections, then two users each open every connection they are
// let in and send five small requests on each.  The cap follows the
// memory, so the server is not killed; a third user is served meanwhile,
// and the stored secret gives the same token once they have gone.
TEST_F(ProcessBounds, AMemoryCgroupHoldsTheBudgetAndTwoCrowds) {
  VARDOK_SKIP_UNLESS(peerUsers());
  if (!kMemoryBounds)
    GTEST_SKIP() << "a sanitizer's memory per connection is not what the cap counts";
  if (!makeCgroup("memory", "memory.max", "memory.limit_in_bytes", std::to_string(320 << 20)))
    GTEST_SKIP() << cgroup_->why();
  startInCgroup(8192);  // the fid records' 60 KB names are not the point
  const auto [cap, limit] = capOf(server_->err());
  std::vector<Conn> fillers(8);
  std::atomic<int> records{0};
  {
    std::vector<std::thread> filling;
    filling.reserve(fillers.size());
    for (Conn& c : fillers) filling.emplace_back([&] { records += fillFidTable(c); });
    for (std::thread& t : filling) t.join();
  }
  const std::string usageFile =
      cgroup_->version() == 2 ? "memory.current" : "memory.usage_in_bytes";
  const long long filled = cgroup_->read(usageFile);
  AsUser first(kCrowdUid, holdWhatIsLetIn(6000));
  const std::string firstHeld = first.line(120s);
  AsUser second(kOtherUid, holdWhatIsLetIn(6000));
  const std::string secondHeld = second.line(120s);
  const long long crowded = cgroup_->read(usageFile);
  ASSERT_TRUE(server_->running()) << "the server was killed: " << server_->err().substr(0, 4000);
  ASSERT_FALSE(firstHeld.empty());
  ASSERT_FALSE(secondHeld.empty());
  const double thirdMs = exchangeAs(kThirdUid);
  const long held = std::stol(firstHeld) + std::stol(secondHeld);
  const long long peak =
      cgroup_->read(cgroup_->version() == 2 ? "memory.peak" : "memory.max_usage_in_bytes");
  const long long ooms = cgroup_->version() == 2 ? cgroup_->field("memory.events", "oom_kill")
                                                 : cgroup_->read("memory.failcnt");
  std::printf("  cgroup v%d of 320 MiB: cap %ld (%s); %d fid records of 60,000-byte names\n",
              cgroup_->version(), cap, limit.c_str(), records.load());
  std::printf("  uid %u holds %s, uid %u holds %s; uid %u's exchange %.1f ms\n", kCrowdUid,
              firstHeld.c_str(), kOtherUid, secondHeld.c_str(), kThirdUid, thirdMs);
  std::printf(
      "  cgroup usage %.1f MiB with the budget filled, %.1f MiB with the crowds, peak "
      "%.1f MiB; %.1f KiB per held connection (the cap counts %zu); %s %lld\n",
      static_cast<double>(filled) / (1 << 20), static_cast<double>(crowded) / (1 << 20),
      static_cast<double>(peak) / (1 << 20),
      held > 0 ? static_cast<double>(crowded - filled) / 1024.0 / static_cast<double>(held) : 0.0,
      connectionCostBytes >> 10, cgroup_->version() == 2 ? "oom kills" : "failcnt", ooms);
  EXPECT_EQ(limit, "memory");
  EXPECT_GT(std::stol(secondHeld), 0) << "no room left for a second user";
  EXPECT_LE(std::stol(secondHeld), std::stol(firstHeld) / 2 + 1) << "a quarter of the cap";
  EXPECT_LE(held + static_cast<long>(fillers.size()), cap);
  EXPECT_LT(thirdMs, 5000.0);
  first.letGo();
  second.letGo();
  fillers.clear();
  Conn again;
  EXPECT_EQ(again.exchange(kSecret), token_) << "the stored secret gives the same token";
  EXPECT_TRUE(server_->running()) << server_->err().substr(0, 4000);
}

// In a pids cgroup of 600 tasks with 8,192 descriptors: the cap follows
// the tasks, so one user's 2,000 idle connections take at most half of
// it, no thread fails to start, and another user's exchange completes
// within a few seconds.
TEST_F(ProcessBounds, APidsCgroupLeavesRoomForAnotherUser) {
  VARDOK_SKIP_UNLESS(peerUsers());
  if (!makeCgroup("pids", "pids.max", "pids.max", "600")) GTEST_SKIP() << cgroup_->why();
  startInCgroup(8192);
  const auto [cap, limit] = capOf(server_->err());
  constexpr int kIdle = 2000;
  AsUser crowd(kCrowdUid, [](int report, int letGo) {
    std::vector<Conn> idle(kIdle);
    int connected = 0;
    for (const Conn& c : idle) connected += c.connected() ? 1 : 0;
    say(report, std::to_string(connected));
    if (!waitForPoke(letGo)) return;
    std::vector<pollfd> fds;
    fds.reserve(idle.size());
    for (const Conn& c : idle) fds.push_back({c.fd(), POLLIN, 0});
    int closed = 0;
    if (::poll(fds.data(), fds.size(), 0) >= 0)
      for (const pollfd& p : fds) closed += p.revents != 0 ? 1 : 0;
    say(report, std::to_string(kIdle - closed));
    (void)waitForPoke(letGo);
  });
  ASSERT_EQ(crowd.line(60s), std::to_string(kIdle)) << server_->err();
  const double ms = exchangeAs(kOtherUid);
  ASSERT_TRUE(crowd.poke());
  const std::string held = crowd.line();
  ASSERT_FALSE(held.empty());
  const long long tasks = cgroup_->read("pids.current");
  std::printf(
      "  cgroup v%d of 600 tasks: cap %ld (%s); uid %u holds %s of %d, %lld tasks; "
      "uid %u's exchange %.1f ms\n",
      cgroup_->version(), cap, limit.c_str(), kCrowdUid, held.c_str(), kIdle, tasks, kOtherUid, ms);
  EXPECT_EQ(limit, "tasks");
  EXPECT_LE(std::stol(held), (cap + 1) / 2) << "more than half of the cap";
  EXPECT_LE(tasks, 600);
  EXPECT_EQ(countOf(server_->err(), "pthread_create"), 0) << server_->err().substr(0, 4000);
  EXPECT_LT(ms, 5000.0) << "the other user's exchange did not complete within a few seconds";
  ASSERT_TRUE(server_->running()) << server_->err().substr(0, 4000);
  crowd.letGo();
}

// One user, slowed down, queues 300 wrong secrets at once, one on each of
// its connections: past 16 waiting for their turn they are answered at
// once with "too many attempts, try again later", so its own honest client
// has an answer within 5 s, of one kind or the other, and another user's
// comes at once.
TEST_F(ProcessBounds, QueuedWrongSecretsLeaveTheirUserAnAnswerSoon) {
  VARDOK_SKIP_UNLESS(peerUsers());
  ServerOptions options;
  options.command = kOpenToAll;
  options.console = false;
  start(options);
  constexpr int kQueued = 300;
  AsUser guesser(kCrowdUid, [](int report, int letGo) {
    (void)::signal(SIGPIPE, SIG_IGN);
    std::vector<Conn> conns(kQueued);
    for (Conn& c : conns)
      if (!c.connected() || !c.open()) return say(report, "!open");
    const Message guess = test::exchangeRequests("wrong guess")[2];
    // Slowed down first: 32 wrong secrets one after the other.
    for (std::size_t i = 0; i < UserPace::wrongInAMinute; ++i)
      if (!conns[0].call(guess)) return say(report, "!call");
    say(report, "slowed");
    if (!waitForPoke(letGo)) return;
    const Bytes one = wire(guess);
    for (Conn& c : conns) (void)c.send(one);
    say(report, "queued");
    int tooMany = 0, failed = 0;
    for (Conn& c : conns) {
      pollfd p{c.fd(), POLLIN, 0};
      FdStream s(c.fd());
      if (::poll(&p, 1, 30000) <= 0) continue;
      Result<Message> r = readMessage(s);
      if (!r) continue;
      tooMany += r.value().ename == "too many attempts, try again later" ? 1 : 0;
      failed += r.value().ename == "authentication failed" ? 1 : 0;
    }
    say(report, std::to_string(tooMany) + " " + std::to_string(failed));
  });
  ASSERT_EQ(guesser.line(), "slowed") << server_->err();
  ASSERT_TRUE(guesser.poke());
  ASSERT_EQ(guesser.line(), "queued");
  const Exchanged own = exchangeLineAs(kCrowdUid);
  const double otherMs = exchangeAs(kOtherUid);
  const std::string figures = guesser.line(60s);
  ASSERT_FALSE(figures.empty());
  const int tooMany = std::stoi(figures);
  const int failed = std::stoi(figures.substr(figures.find(' ') + 1));
  std::printf(
      "  uid %u: of %d wrong secrets queued at once, %d answered at once \"too many "
      "attempts\", %d compared; its honest client: %s in %.1f ms; uid %u's: %.1f ms\n",
      kCrowdUid, kQueued, tooMany, failed, own.answer.c_str(), own.ms, kOtherUid, otherMs);
  EXPECT_TRUE(own.answer == "ok" || own.answer == "!too many attempts, try again later")
      << own.answer;
  EXPECT_GE(own.ms, 0.0);
  EXPECT_LT(own.ms, 5000.0);
  EXPECT_LT(otherMs, 1000.0) << "another user waited";
  EXPECT_EQ(tooMany + failed, kQueued);
  EXPECT_LE(failed, 40) << "more than 16 waited at once";
  // The refusals are logged once a minute, naming the peer.
  EXPECT_GT(tooMany, 0);
  const std::string uncompared = "uid " + std::to_string(kCrowdUid) + " pid ";
  EXPECT_EQ(countOf(server_->err(), ": secret not compared"), 1) << server_->err().substr(0, 4000);
  EXPECT_TRUE(std::regex_search(server_->err(),
                                std::regex(uncompared + R"([1-9]\d*: secret not compared, )")))
      << server_->err().substr(0, 4000);
  Conn root;
  EXPECT_EQ(root.exchange(kSecret), token_);
}

// The bytes of all of `ms` on the wire, one after another.
Bytes wireOf(const std::vector<Message>& ms) {
  Bytes out;
  for (const Message& m : ms) {
    const Bytes one = wire(m);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// A Tversion as every client sends it first.
Message version() {
  Message v = test::request(Tversion, NOTAG);
  v.msize = 8192;
  v.version = "9P2000";
  return v;
}

// What the worst peers send on one connection, all of it at once and never
// reading a reply: a Tversion, 20 authentication fids (within what a
// connection holds uncharged), and 3,000 Treads whose replies wait in the
// server's socket; or the same fids and then half of a 64 KiB Twrite,
// which holds its thread in the read of the rest.
Bytes worstPeerBytes(bool halfSent) {
  std::vector<Message> ms = {version()};
  for (std::uint32_t afid = 1; afid <= 20; ++afid) {
    Message auth = test::request(Tauth, static_cast<std::uint16_t>(afid));
    auth.afid = afid;
    auth.uname = "u";
    ms.push_back(auth);
  }
  if (!halfSent) {
    for (int i = 0; i < 3000; ++i) {
      Message read = test::request(Tread, static_cast<std::uint16_t>(100 + i));
      read.fid = 99;
      read.count = 1024;
      ms.push_back(read);
    }
    return wireOf(ms);
  }
  Bytes out = wireOf(ms);
  constexpr std::uint32_t kSize = 64u << 10;
  const std::uint8_t head[] = {static_cast<std::uint8_t>(kSize),
                               static_cast<std::uint8_t>(kSize >> 8), 0, 0, Twrite};
  out.insert(out.end(), std::begin(head), std::end(head));
  out.resize(out.size() + 1024, 'x');
  return out;
}

// The length of the strings of step `k` of a size-class walk: each step
// one size class of the C library's allocator longer than the last, 64
// steps in all, from 23 bytes to 1,031.
std::size_t sizeClassLength(std::size_t k) { return 23 + 16 * k; }

// The requests of a peer that walks the allocator's size classes, sent
// eight at a time, each batch after the replies to the one before: 64
// Twalks of 16 names of one length each; or 64 Tversions with versions of
// that length, each with a Tauth whose user and tree names have it too,
// on one of eight afids, so that each replaces a record of another length,
// and then the clunks of the eight: what is left is what the server kept
// of them, no record that the budget holds.
std::vector<Bytes> sizeClassBatches(bool walks) {
  std::vector<Message> ms;
  for (std::size_t k = 0; k < 64; ++k) {
    const std::string text(sizeClassLength(k), 'n');
    const auto tag = static_cast<std::uint16_t>(k);
    if (walks) {
      Message walk = test::request(Twalk, tag);
      walk.fid = 1;
      walk.newfid = 2;
      walk.wname.assign(MAXWELEM, text);
      ms.push_back(walk);
      continue;
    }
    Message v = version();
    v.tag = tag;
    v.version = text;
    Message auth = test::request(Tauth, tag);
    auth.afid = 1 + static_cast<std::uint32_t>(k % 8);
    auth.uname = text;
    auth.aname = text;
    ms.push_back(v);
    ms.push_back(auth);
  }
  for (std::uint32_t afid = 1; !walks && afid <= 8; ++afid) {
    Message clunk = test::request(Tclunk, static_cast<std::uint16_t>(afid));
    clunk.fid = afid;
    ms.push_back(clunk);
  }
  std::vector<Bytes> batches;
  for (std::size_t i = 0; i < ms.size(); i += 8)
    batches.push_back(
        wireOf(std::vector<Message>(ms.begin() + static_cast<std::ptrdiff_t>(i),
                                    ms.begin() + static_cast<std::ptrdiff_t>(i + 8))));
  return batches;
}

// Sends each batch of eight and reads its eight replies; false once the
// server has closed the connection (one past its user's share).
bool converse(Conn& c, const std::vector<Bytes>& batches) {
  FdStream s(c.fd());
  for (const Bytes& batch : batches) {
    if (!c.send(batch)) return false;
    for (int i = 0; i < 8; ++i)
      if (!readMessage(s)) return false;
  }
  return true;
}

// What one user's connections do, by their number.
enum class Shape { walks, names, unread, halfSent, mix };

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::walks: return "size-class walks";
    case Shape::names: return "size-class versions and Tauths";
    case Shape::unread: return "unread replies (3,000 Treads), 20 fids";
    case Shape::halfSent: return "half-sent 64 KiB Twrites, 20 fids";
    case Shape::mix: return "the four mixed";
  }
  return "";
}

// A user whose connections are the worst peers of `shape` (the mix takes
// the four in turn): it opens `tries` of them, sends on each, and reports
// how many the server kept (a refused one is closed by the server), then
// holds them, idle.
AsUser::Body worstPeers(int tries, Shape shape) {
  return [tries, shape](int report, int letGo) {
    (void)::signal(SIGPIPE, SIG_IGN);
    const Bytes unread = worstPeerBytes(false);
    const Bytes halfSent = worstPeerBytes(true);
    const std::vector<Bytes> walks = sizeClassBatches(true);
    const std::vector<Bytes> names = sizeClassBatches(false);
    std::vector<Conn> conns(static_cast<std::size_t>(tries));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i].connected()) continue;
      const Shape one = shape == Shape::mix ? static_cast<Shape>(i % 4) : shape;
      switch (one) {
        case Shape::walks: (void)converse(conns[i], walks); break;
        case Shape::names: (void)converse(conns[i], names); break;
        case Shape::unread: (void)conns[i].send(unread); break;
        default: (void)conns[i].send(halfSent); break;
      }
    }
    // A refused connection has been closed by the time the server has
    // answered a later one; the last one's answer is waited for.
    std::vector<pollfd> fds;
    fds.reserve(conns.size());
    for (const Conn& c : conns) fds.push_back({c.fd(), POLLRDHUP, 0});
    pollfd last{conns.back().fd(), POLLIN, 0};
    (void)::poll(&last, 1, 30000);
    int held = 0;
    if (::poll(fds.data(), fds.size(), 0) >= 0)
      for (const pollfd& p : fds) held += (p.revents & (POLLRDHUP | POLLHUP)) == 0 ? 1 : 0;
    say(report, std::to_string(held));
    (void)waitForPoke(letGo);
  };
}

// The cgroup's usage once it has stopped growing: for 1 s it has not
// grown by more than 1 MiB (or 60 s have passed, or the server has ended).
long long settledUsage(const LimitedCgroup& cg, const ServerProcess& server) {
  const auto end = Clock::now() + 60s;
  long long last = cg.read("memory.usage_in_bytes");
  for (auto since = Clock::now(); Clock::now() < end && server.running();) {
    std::this_thread::sleep_for(100ms);  // the pace of the look
    const long long now = cg.read("memory.usage_in_bytes");
    if (now > last + (1 << 20)) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= 1s) {
      return now;
    }
  }
  return cg.read("memory.usage_in_bytes");
}

// One user's crowd of the worst peers of one shape, or of all of them
// mixed, in a v1 memory cgroup (one whose usage counts the kernel's
// memory) with the default budget: the server is not killed, another
// user's exchange is served meanwhile, and the stored secret gives the
// same token after.  The cgroup's peak usage per connection held is the
// measured cost of a connection of that shape, beside what the cap counts.
struct WorstCase {
  long mib;
  Shape shape;
};
void PrintTo(const WorstCase& c, std::ostream* out) {
  *out << c.mib << " MiB, " << shapeName(c.shape);
}
class WorstPeers : public ProcessBounds, public ::testing::WithParamInterface<WorstCase> {};

TEST_P(WorstPeers, OfOneUserDoNotGetTheServerKilled) {
  VARDOK_SKIP_UNLESS(peerUsers());
  if (!kMemoryBounds)
    GTEST_SKIP() << "a sanitizer's memory per connection is not what the cap counts";
  const long mib = GetParam().mib;
  const Shape shape = GetParam().shape;
  if (!makeCgroup("memory", "memory.max", "memory.limit_in_bytes", std::to_string(mib << 20)))
    GTEST_SKIP() << cgroup_->why();
  if (cgroup_->version() != 1) GTEST_SKIP() << "the kernel's memory is counted in a v1 cgroup";
  startInCgroup(8192);
  const auto [cap, limit] = capOf(server_->err());
  const long long before = settledUsage(*cgroup_, *server_);
  {
    std::ofstream reset(cgroup_->dir() + "/memory.max_usage_in_bytes");
    reset << 0;
  }
  AsUser crowd(kCrowdUid, worstPeers(static_cast<int>(cap), shape));
  const std::string heldLine = crowd.line(180s);
  const long long settled = settledUsage(*cgroup_, *server_);
  ASSERT_TRUE(server_->running()) << "the server was killed: " << server_->ended();
  ASSERT_FALSE(heldLine.empty());
  const long held = std::stol(heldLine);
  const double otherMs = exchangeAs(kOtherUid);
  const long long peak = cgroup_->read("memory.max_usage_in_bytes");
  const double perConnection =
      held > 0 ? static_cast<double>(peak - before) / static_cast<double>(held) : 0.0;
  std::printf(
      "  cgroup v1 of %ld MiB, budget a quarter: cap %ld (%s); uid %u holds %ld worst peers: "
      "%s\n",
      mib, cap, limit.c_str(), kCrowdUid, held, shapeName(shape));
  std::printf(
      "  usage %.1f MiB before, %.1f MiB settled, peak %.1f MiB; failcnt %lld; uid %u's "
      "exchange %.1f ms\n",
      static_cast<double>(before) / (1 << 20), static_cast<double>(settled) / (1 << 20),
      static_cast<double>(peak) / (1 << 20), cgroup_->read("memory.failcnt"), kOtherUid, otherMs);
  std::printf("  worst cost measured: %.1f KiB per connection; connectionCostBytes: %zu KiB\n",
              perConnection / 1024.0, connectionCostBytes >> 10);
  EXPECT_GT(held, 0);
  EXPECT_LE(perConnection, static_cast<double>(connectionCostBytes));
  crowd.letGo();
  Conn again;
  EXPECT_EQ(again.exchange(kSecret), token_) << "the stored secret gives the same token";
  EXPECT_TRUE(server_->running()) << server_->ended();
}

std::string worstCaseName(const ::testing::TestParamInfo<WorstCase>& p) {
  static const char* const shapes[] = {"Walks", "Names", "Unread", "HalfSent", "Mix"};
  return std::to_string(p.param.mib) + "MiB" + shapes[static_cast<int>(p.param.shape)];
}

INSTANTIATE_TEST_SUITE_P(
    Cgroups, WorstPeers,
    ::testing::Values(WorstCase{320, Shape::walks}, WorstCase{320, Shape::names},
                      WorstCase{320, Shape::unread}, WorstCase{320, Shape::halfSent},
                      WorstCase{320, Shape::mix}, WorstCase{1024, Shape::walks},
                      WorstCase{1024, Shape::mix}),
    worstCaseName);

// A user each of whose connections makes the server keep what no reckoning
// covers (96 KiB a request, through the seam of the server built for
// tests): it opens up to `tries` connections one after another and sends
// a Tclunk on each; it reports how many were served, then, once the test
// pokes it, how many of those the server has ended since and how many
// were told "server short of memory" (while they waited, or later).
AsUser::Body unchargedCrowd(int tries) {
  return [tries](int report, int letGo) {
    (void)::signal(SIGPIPE, SIG_IGN);
    Message clunk = test::request(Tclunk, 1);
    clunk.fid = 7;
    std::vector<Conn> served;
    int told = 0;
    for (int i = 0; i < tries; ++i) {
      Conn c;
      if (!c.connected()) break;
      Result<Message> r = c.call(clunk);
      if (r && r.value().type == Rclunk) {
        served.push_back(std::move(c));
      } else if (r && r.value().ename == "server short of memory, try again later") {
        ++told;
      }
    }
    say(report, std::to_string(served.size()));
    if (!waitForPoke(letGo)) return;
    int ended = 0;
    for (Conn& c : served) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) continue;
      ++ended;
      FdStream s(c.fd());
      Result<Message> r = readMessage(s);
      if (r && r.value().ename == "server short of memory, try again later") ++told;
    }
    say(report, std::to_string(ended) + " " + std::to_string(told));
    (void)waitForPoke(letGo);
  };
}

// In a v1 memory cgroup of 320 MiB with the default budget, one user's
// connections make the server keep 96 KiB a request outside every
// reckoning, enough to pass the limit long before its share is full.  The
// server watches its cgroup's usage: near the limit it lets new
// connections wait and ends that user's, each told why, so it is not
// killed, another user's exchange is served, and the stored secret gives
// the same token after.
TEST_F(ProcessBounds, TheMemoryWatchShedsAShapeNoReckoningCovers) {
  VARDOK_SKIP_UNLESS(peerUsers());
  if (!kMemoryBounds)
    GTEST_SKIP() << "a sanitizer's memory per connection is not what the cap counts";
  if (!makeCgroup("memory", "memory.max", "memory.limit_in_bytes", std::to_string(320 << 20)))
    GTEST_SKIP() << cgroup_->why();
  if (cgroup_->version() != 1) GTEST_SKIP() << "the kernel's memory is counted in a v1 cgroup";
  ServerOptions options;
  options.nofile = 8192;
  options.command = cgroup_->command();
  options.console = false;
  options.program = VARDOK_HOOKED_SERVER_BIN;
  options.env = {"VARDOK_TEST_UNCHARGED_BYTES=98304"};
  start(options);
  const auto [cap, limit] = capOf(server_->err());
  AsUser crowd(kCrowdUid, unchargedCrowd(static_cast<int>(cap)));
  const std::string servedLine = crowd.line(180s);
  ASSERT_TRUE(server_->running()) << "the server was killed: " << server_->ended();
  ASSERT_FALSE(servedLine.empty());
  const double otherMs = exchangeAs(kOtherUid);
  ASSERT_TRUE(crowd.poke());
  const std::string endedLine = crowd.line(60s);
  ASSERT_FALSE(endedLine.empty());
  const int ended = std::stoi(endedLine);
  const int told = std::stoi(endedLine.substr(endedLine.find(' ') + 1));
  const long long peak = cgroup_->read("memory.max_usage_in_bytes");
  std::printf(
      "  cgroup v1 of 320 MiB: cap %ld (%s); uid %u: %s connections served of %ld tried, "
      "%d of them ended since, %d told \"server short of memory\"\n",
      cap, limit.c_str(), kCrowdUid, servedLine.c_str(), cap, ended, told);
  std::printf(
      "  peak usage %.1f MiB of 320; failcnt %lld, OOM kills %lld; uid %u's exchange %.1f ms\n",
      static_cast<double>(peak) / (1 << 20), cgroup_->read("memory.failcnt"),
      cgroup_->field("memory.oom_control", "oom_kill"), kOtherUid, otherMs);
  EXPECT_GT(ended, 0) << "connections that were served were ended";
  EXPECT_GT(told, 0);
  // The limit itself may be met on a loaded machine, where the watch looks
  // late: the kernel then takes back what it can, but kills nothing.
  EXPECT_LE(cgroup_->field("memory.oom_control", "oom_kill"), 0) << "-1: the kernel counts none";
  EXPECT_EQ(test::countOf(server_->err(), "server short of memory: "), 1) << server_->err();
  crowd.letGo();
  Conn again;
  EXPECT_EQ(again.exchange(kSecret), token_) << "the stored secret gives the same token";
  EXPECT_TRUE(server_->running()) << server_->ended();
}

// A thread of the task hog: holds its task until `letGo` (a descriptor
// in the argument) reads the end of the stream.
void* holdTask(void* letGo) {
  char b;
  if (::read(*static_cast<const int*>(letGo), &b, 1) < 0) return letGo;
  return nullptr;
}

// A child of the test in `cg` that takes every task the cgroup has left
// (threads that wait), or `most` of them, reports how many, and gives them
// back when the test lets it go.
AsUser::Body taskHog(const std::string& cgroupDir,
                     std::size_t most = std::numeric_limits<std::size_t>::max()) {
  return [cgroupDir, most](int report, int letGo) {
    {
      std::ofstream procs(cgroupDir + "/cgroup.procs");
      procs << ::getpid();
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
    std::size_t taken = 0;
    // Lives as long as the threads: they end with this process.
    int fd = letGo;
    for (pthread_t t; taken < most && ::pthread_create(&t, &attr, holdTask, &fd) == 0;) ++taken;
    say(report, std::to_string(taken));
    (void)waitForPoke(letGo);  // the threads end with this process
  };
}

// In a pids cgroup, another process takes every task for a while as
// clients connect: the threads that cannot start lower the cap to the
// connections held, and once the tasks are free it comes back, so that 20
// new connections are all answered.
TEST_F(ProcessBounds, ACapLoweredForWantOfTasksComesBack) {
  if (!makeCgroup("pids", "pids.max", "pids.max", "120")) GTEST_SKIP() << cgroup_->why();
  startInCgroup(0);
  std::vector<Conn> held(10);
  for (Conn& c : held) ASSERT_TRUE(c.open()) << server_->err();
  AsUser hog(0, taskHog(cgroup_->dir()));
  const std::string taken = hog.line();
  ASSERT_FALSE(taken.empty());
  // Connections that come while no task is left: their threads cannot start.
  std::vector<Conn> during(5);
  ASSERT_TRUE(server_->waitForErr("pthread_create")) << server_->err();
  const auto hogStart = Clock::now();
  std::this_thread::sleep_for(3s);  // the other process keeps the tasks for 3 s
  hog.letGo();
  const auto freed = Clock::now();
  std::vector<Conn> after(20);
  int answered = 0;
  for (Conn& c : after) {
    // A connection left in the listen queue is given up after a while.
    const timeval giveUp{10, 0};
    (void)::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &giveUp, sizeof giveUp);
    answered += c.exchange(kSecret) == token_ ? 1 : 0;
  }
  const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - freed).count();
  int duringAnswered = 0;
  for (Conn& c : during) duringAnswered += c.exchange(kSecret) == token_ ? 1 : 0;
  std::printf("  pids cgroup of 120: %s tasks taken for %.1f s with 10 connections held\n",
              taken.c_str(), std::chrono::duration<double>(freed - hogStart).count());
  for (const std::string& l : test::completeLines(server_->err()))
    if (l.find("serving at most") != std::string::npos) std::printf("    %s\n", l.c_str());
  std::printf("  of 20 connections after, %d answered, all within %.0f ms; of 5 during, %d\n",
              answered, allMs, duringAnswered);
  EXPECT_EQ(answered, 20) << server_->err().substr(0, 4000);
  EXPECT_EQ(duringAnswered, 5);
  // Back in one step, or in a few as tasks in flux are counted: each a
  // rise, none said twice.
  std::vector<std::size_t> back;
  for (const std::string& l : test::completeLines(server_->err()))
    if (l.find("again: threads start") != std::string::npos)
      back.push_back(static_cast<std::size_t>(capOf(l).first));
  ASSERT_FALSE(back.empty()) << server_->err().substr(0, 4000);
  for (std::size_t i = 1; i < back.size(); ++i) EXPECT_GT(back[i], back[i - 1]);
}

// In a pids cgroup, another process holds 80 of its 120 tasks while the
// server starts, which sets the ceiling low; once they end, the cap rises
// when it binds, said once, and twice as many connections as it first
// allowed are all held and answered.
TEST_F(ProcessBounds, ACeilingLoweredByAnotherProcessAtStartComesBack) {
  if (!makeCgroup("pids", "pids.max", "pids.max", "120")) GTEST_SKIP() << cgroup_->why();
  {
    AsUser hog(0, taskHog(cgroup_->dir(), 80));
    ASSERT_EQ(hog.line(), "80");
    startInCgroup(0);
    hog.letGo();
  }  // the hog has ended
  ASSERT_TRUE(server_->waitForErr("connections (tasks)")) << server_->err();
  const std::string err = server_->err();
  const long cap = capOf(err).first;
  ASSERT_NE(cap, 0) << err;
  const auto first = static_cast<std::size_t>(cap);
  ASSERT_LT(first, 40u) << err;
  std::vector<Conn> held(2 * first);
  int answered = 0;
  for (Conn& c : held) {
    const timeval giveUp{10, 0};
    (void)::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &giveUp, sizeof giveUp);
    answered += c.exchange(kSecret) == token_ ? 1 : 0;
  }
  std::printf("  pids cgroup of 120, 80 tasks held by another at start: first %zu, then\n", first);
  for (const std::string& l : test::completeLines(server_->err()))
    if (l.find("serving at most") != std::string::npos) std::printf("    %s\n", l.c_str());
  std::printf("  of %zu connections held, %d answered\n", held.size(), answered);
  EXPECT_EQ(answered, static_cast<int>(held.size())) << server_->err().substr(0, 4000);
  EXPECT_EQ(countOf(server_->err(), "now: tasks were freed"), 1) << server_->err().substr(0, 4000);
}

// How long `pid` takes to end, at most `deadline`, without reaping it or
// reading its output; none when it did not end in that time.
std::optional<double> msToEnd(pid_t pid, std::chrono::milliseconds deadline) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::nullopt;
  const auto t0 = Clock::now();
  pollfd p{pidfd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// SIGTERM, SIGINT and SIGHUP end a server whose standard output is a pipe
// that nobody reads, with a connection's console line waiting on it: the
// process ends within a second, with status 0.  The stop line is written
// where the log is a file of its own, and left out where it would wait
// behind the console, both streams being the one pipe.
TEST_F(ProcessBounds, AStopEndsTheServerWhileItsConsoleIsNotRead) {
  struct Case {
    int sig;
    const char* name;
    bool onePipe;
    const char* line;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", false, "stopping on SIGTERM"},
                        Case{SIGINT, "SIGINT", false, "stopping on SIGINT"},
                        Case{SIGHUP, "SIGHUP", true, "stopping on SIGHUP"}}) {
    ::unlink("/tmp/vardok-test.sock");
    const std::vector<std::string> args =
        c.onePipe ? std::vector<std::string>{"-c", "exec \"$0\" 2>&1", VARDOK_SERVER_BIN}
                  : std::vector<std::string>{"-c", "exec \"$0\"", VARDOK_SERVER_BIN};
    auto started = test::ChildProcess::start("/bin/sh", args);
    ASSERT_TRUE(started) << started.error();
    test::ChildProcess server = std::move(started).value();
    ASSERT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
    // From here on nothing reads the server's output: a connection's
    // Tclunks fill the pipe until a console line waits on it.
    Conn flood;
    ASSERT_TRUE(flood.connected());
    std::atomic<bool> stop{false};
    std::thread clunks([&] {
      const Message clunk = test::request(Tclunk, 7);
      while (!stop && flood.call(clunk)) {
      }
    });
    const auto end = Clock::now() + 20s;
    while (!test::pipeFull(server.outFd()) && Clock::now() < end)
      std::this_thread::sleep_for(5ms);  // the pace of the look
    const bool full = test::pipeFull(server.outFd());
    ASSERT_TRUE(server.signal(c.sig));
    const std::optional<double> ms = msToEnd(server.pid(), 5s);
    stop = true;
    // Wakes the call that waits for a reply, should the server live on.
    (void)::shutdown(flood.fd(), SHUT_RDWR);
    clunks.join();
    flood.close();
    std::optional<test::ChildProcess::Exit> exit = server.wait();
    const std::string log = c.onePipe ? server.out() : server.err();
    std::printf("  %s with %s unread (a console line waiting: %s): ended in %s ms, %s\n", c.name,
                c.onePipe ? "both streams on one pipe" : "standard output", full ? "yes" : "no",
                ms ? std::to_string(static_cast<int>(*ms)).c_str() : "(not)",
                log.find(c.line) != std::string::npos ? "stop line written" : "no stop line");
    EXPECT_TRUE(full) << "the console never filled";
    ASSERT_TRUE(ms) << "still running 5 s after the signal";
    EXPECT_LT(*ms, 1000.0);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited && exit->status == 0);
    if (!c.onePipe) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log.substr(0, 2000);
    }
  }
}

// A Twalk of 16 names of 65,535 bytes (1 MiB) is answered under a budget
// of 3 MiB: its buffer, its record and a line no longer than the cut lets
// it be.  The connection goes on.
TEST_F(ProcessBounds, AMegabyteWalkIsServedUnderAThreeMegabyteBudget) {
  ServerOptions options;
  options.command = {"env", "VARDOK_MEMORY_BUDGET=3M"};
  start(options);
  Message walk = test::request(Twalk, 9);
  walk.fid = 1;
  walk.newfid = 2;
  walk.wname.assign(16, std::string(65535, 'w'));
  Conn c;
  ASSERT_TRUE(c.open());
  Result<Message> r = c.call(walk);
  ASSERT_TRUE(r) << server_->err();
  const std::size_t size = wire(walk).size();
  const std::string line = "← " + messageText(walk) + "\n";
  ASSERT_TRUE(server_->waitForOut("→ Rerror tag 9 ename unhandled message type 110\n"));
  std::printf("  a Twalk of %zu bytes under a budget of 3 MiB: %s; its line %zu bytes\n", size,
              r.value().type == Rerror ? r.value().ename.c_str() : "?", line.size());
  EXPECT_EQ(r.value().ename, "unhandled message type 110");
  EXPECT_EQ(countOf(server_->err(), "memory budget"), 0) << server_->err();
  EXPECT_EQ(countOf(server_->out(), line), 1) << "the line is shown whole";
  EXPECT_EQ(c.authenticate(kSecret), token_) << "the connection goes on";
}

// Starts the server with its standard output on a named pipe that the
// test reads at `bytesPerSecond`.
std::unique_ptr<SlowReader> ProcessBounds::startOnSlowConsole(std::size_t bytesPerSecond) {
  const std::string folder = test::newScratchFolder("console");
  if (folder.empty()) return nullptr;
  const std::string fifo = folder + "/out";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return nullptr;
  UniqueFd readEnd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!readEnd.valid()) return nullptr;
  ServerOptions options;
  options.console = false;
  options.command = {"/bin/sh", "-c", "umask 000 && exec \"$0\" >" + fifo};
  start(options);
  if (HasFatalFailure() || ::fcntl(readEnd.get(), F_SETFL, 0) != 0) return nullptr;
  return std::make_unique<SlowReader>(std::move(readEnd), bytesPerSecond);
}

// Whether the pipe whose reading end is `fd` holds a backlog of half its
// size or more: however long its lines, a pipe that its writer has filled
// holds that much (a line that does not fit in the room of a page takes a
// page of its own), and the reader is that far behind.
bool halfFull(int fd) {
  int unread = 0;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  return size > 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread >= size / 2;
}

// Waits until a console line of the server waits for the pipe, or the
// pipe holds a backlog that lines of a few KiB leave when it is full: a
// flood is under way once the console has fallen behind.
bool consoleFellBehind(const SlowReader& reader) {
  const auto end = Clock::now() + 20s;
  // Seen once is enough: the slow reader takes less than a page at a time.
  while (!test::pipeFull(reader.fd()) && !halfFull(reader.fd()))
    if (Clock::now() >= end)
      return false;
    else
      std::this_thread::sleep_for(5ms);  // the pace of the look
  return true;
}

// One user floods the console from 500 connections of pipelined Tclunks
// while the console is read at 80 KiB/s: another user's exchange still
// completes within a second, as its lines wait behind one of the flood's
// each, and the flood's lines of each connection keep their order.
TEST_F(ProcessBounds, OneUsersConsoleFloodLeavesAnotherUserServed) {
  VARDOK_SKIP_UNLESS(peerUsers());
  const std::unique_ptr<SlowReader> reader = startOnSlowConsole(80 << 10);
  ASSERT_TRUE(reader) << errnoText(errno);
  constexpr int kFlood = 500;
  AsUser flood(kCrowdUid, [](int report, int letGo) {
    (void)::signal(SIGPIPE, SIG_IGN);
    std::vector<Conn> conns(kFlood);
    std::vector<pollfd> fds;
    const Bytes eight = wireOf(std::vector<Message>(8, test::request(Tclunk, 7)));
    for (Conn& c : conns) {
      if (!c.connected() || !c.send(eight)) return say(report, "!send");
      fds.push_back({c.fd(), POLLIN, 0});
    }
    say(report, "flooding");
    std::vector<std::size_t> got(conns.size(), 0);
    pollfd stop{letGo, POLLIN, 0};
    while (::poll(&stop, 1, 0) == 0) {
      if (::poll(fds.data(), fds.size(), 100) < 0) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        char b[512];
        const ssize_t n = ::read(fds[i].fd, b, sizeof b);
        if (n <= 0) return say(report, "!closed");
        got[i] += static_cast<std::size_t>(n);
        // Eight more once the eight Rclunks (7 bytes each) are in.
        for (; got[i] >= 56; got[i] -= 56) (void)conns[i].send(eight);
      }
    }
  });
  ASSERT_EQ(flood.line(60s), "flooding") << server_->err();
  ASSERT_TRUE(consoleFellBehind(*reader)) << "the console never fell behind";
  std::vector<double> ms;
  ms.reserve(3);
  for (int i = 0; i < 3; ++i) ms.push_back(exchangeAs(kOtherUid));
  flood.letGo();
  std::printf(
      "  uid %u floods from %d connections, the console read at 80 KiB/s (%zu KiB read): uid "
      "%u's exchanges took %.0f, %.0f and %.0f ms\n",
      kCrowdUid, kFlood, reader->read() >> 10, kOtherUid, ms[0], ms[1], ms[2]);
  for (double m : ms) EXPECT_LT(m, 1000.0);
}

// One user's peers that each keep one request under way: `walks`
// connections that send the longest walk there is (a line of 2.3 KB),
// and `secrets` that write a wrong secret, again and again until the test
// lets them go.  Says "flooding" once all of them are under way.
void floodOfWalksAndWrongSecrets(int report, int letGo, int walks, int secrets) {
  (void)::signal(SIGPIPE, SIG_IGN);
  std::vector<Conn> conns(static_cast<std::size_t>(walks + secrets));
  const Bytes walk = wire(test::longWalk(7, '\x01', 300));
  Message wrong = test::exchangeRequests("not the secret")[2];
  const Bytes write = wire(wrong);
  std::vector<pollfd> fds;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    Conn& c = conns[i];
    const bool walker = i < static_cast<std::size_t>(walks);
    if (!c.connected() || (!walker && !c.open()) || !c.send(walker ? walk : write))
      return say(report, "!send");
    fds.push_back({c.fd(), POLLIN, 0});
  }
  say(report, "flooding");
  pollfd stop{letGo, POLLIN, 0};
  while (::poll(&stop, 1, 0) == 0) {
    if (::poll(fds.data(), fds.size(), 100) < 0) return say(report, "!poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      FdStream s(fds[i].fd);
      Result<Message> r = readMessage(s);
      if (!r || r.value().type != Rerror) return say(report, "!reply");
      const bool walker = i < static_cast<std::size_t>(walks);
      if (!conns[i].send(walker ? walk : write)) return say(report, "!send");
    }
  }
}

// One user's 50 connections of the longest walks and 50 of wrong secrets,
// with the console read at 80 KiB/s.  The wrong secrets are slowed down
// and their lines wait behind the walks' at that user's turn; none of
// that may hold the secret store, which another user's secret needs: 20
// seconds in, its exchange completes within 3 seconds, each of three
// times.
TEST_F(ProcessBounds, AFloodOfWrongSecretsAtASlowConsoleHoldsNoOneElsesSecret) {
  VARDOK_SKIP_UNLESS(peerUsers());
  const std::unique_ptr<SlowReader> reader = startOnSlowConsole(80 << 10);
  ASSERT_TRUE(reader) << errnoText(errno);
  AsUser flood(kCrowdUid,
               [](int report, int letGo) { floodOfWalksAndWrongSecrets(report, letGo, 50, 50); });
  ASSERT_EQ(flood.line(60s), "flooding") << server_->err();
  const auto flooding = Clock::now();
  ASSERT_TRUE(consoleFellBehind(*reader)) << "the console never fell behind";
  ASSERT_TRUE(server_->waitForErr("slowed down", 1)) << server_->err();
  // Long enough for the wrong secrets to pile up behind the walks.
  std::this_thread::sleep_until(flooding + 20s);  // the flood's length is the point
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) {
    const Exchanged e = exchangeLineAs(kOtherUid, 10s);
    EXPECT_EQ(e.answer, "ok") << i;  // a reply that did not come within 10 s fails it
    ms.push_back(e.ms);
  }
  flood.letGo();
  std::printf(
      "  uid %u: 50 connections of walks and 50 of wrong secrets, the console read at 80 KiB/s "
      "(%zu KiB read); uid %u's exchanges 20 s in took %.0f, %.0f and %.0f ms\n",
      kCrowdUid, reader->read() >> 10, kOtherUid, ms[0], ms[1], ms[2]);
  for (double m : ms) EXPECT_LT(m, 3000.0 * kSlowerBuild);
}

// One or two users flood the console with the longest lines there are,
// each from 50 connections of walks, while another user runs exchanges:
// turns at the console go by the bytes of each user's lines, so its
// exchange waits behind a few KiB of each flood, whatever their lines.
// Each of its five messages may wait behind one line of up to about
// 3.4 KiB of each flood, 0.2 s a flood in all at 80 KiB/s, 2 s at 8 KiB/s:
// within 0.5 s beside one flood and 1 s beside two at 80 KiB/s, 5 s and
// 10 s at 8 KiB/s (four times that in a sanitizer build).  The line lock
// does not go strictly in turn, so one exchange of several may wait a
// line or two longer: the middle one is held to the bound and the slowest
// to three times it, and both are printed with each case.  Before turns
// went by bytes every exchange took 2.5 s, and 17 to 20 s.
TEST_F(ProcessBounds, LongLineFloodsLeaveAnotherUserServed) {
  VARDOK_SKIP_UNLESS(peerUsers());
  struct Case {
    std::size_t rate;  // bytes a second
    int floods;        // users
    int exchanges;
    double boundMs;
  };
  const Case cases[] = {
      {80 << 10, 1, 5, 500}, {80 << 10, 2, 5, 1000}, {8 << 10, 1, 3, 5000}, {8 << 10, 2, 3, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.floods) + " users at " + std::to_string(c.rate >> 10) + " KiB/s");
    const std::unique_ptr<SlowReader> reader = startOnSlowConsole(c.rate);
    ASSERT_TRUE(reader) << errnoText(errno);
    std::vector<std::unique_ptr<AsUser>> floods;
    for (int f = 0; f < c.floods; ++f) {
      floods.push_back(std::make_unique<AsUser>(
          f == 0 ? kCrowdUid : kThirdUid,
          [](int report, int letGo) { floodOfWalksAndWrongSecrets(report, letGo, 50, 0); }));
      ASSERT_EQ(floods.back()->line(60s), "flooding") << server_->err();
    }
    ASSERT_TRUE(consoleFellBehind(*reader)) << "the console never fell behind";
    std::string figures;
    std::vector<double> ms;
    for (int i = 0; i < c.exchanges; ++i) {
      const Exchanged e = exchangeLineAs(kOtherUid, 30s);
      EXPECT_EQ(e.answer, "ok") << i;
      ms.push_back(e.ms);
      figures += " " + std::to_string(static_cast<long>(e.ms));
    }
    for (auto& f : floods) f->letGo();
    std::sort(ms.begin(), ms.end());
    const double middle = ms[ms.size() / 2];
    const double slowest = ms.back();
    std::printf(
        "  %d flooding user(s), the console read at %zu KiB/s: uid %u's exchanges took%s ms "
        "(middle %.0f, slowest %.0f)\n",
        c.floods, c.rate >> 10, kOtherUid, figures.c_str(), middle, slowest);
    EXPECT_LT(middle, c.boundMs * kSlowerBuild);
    EXPECT_LT(slowest, 3 * c.boundMs * kSlowerBuild);
    floods.clear();
    server_.reset();
  }
}

// A peer past its user's share is answered before its connection is
// closed: an Rerror with tag NOTAG, where a client waits for the reply to
// its Tversion, naming the share; the log line comes once.
TEST_F(ProcessBounds, APeerPastItsShareIsToldWhy) {
  VARDOK_SKIP_UNLESS(peerUsers());
  ServerOptions options;
  options.nofile = 64;  // a cap of 56: a share of 28
  options.command = kOpenToAll;
  start(options);
  AsUser user(kCrowdUid, [](int report, int) {
    (void)::signal(SIGPIPE, SIG_IGN);
    std::vector<Conn> conns(40);
    const Bytes hello = wire(version());
    int served = 0, told = 0, other = 0;
    std::string text;
    for (Conn& c : conns) {
      (void)c.send(hello);
      FdStream s(c.fd());
      Result<Message> r = readMessage(s);
      if (r && r.value().type == Rversion) {
        ++served;
      } else if (r && r.value().type == Rerror && r.value().tag == NOTAG) {
        ++told;
        text = r.value().ename;
        told -= c.closedByServer() ? 0 : 1;
      } else {
        ++other;
      }
    }
    say(report, std::to_string(served) + " " + std::to_string(told) + " " + std::to_string(other) +
                    " " + text);
  });
  const std::string line = user.line();
  ASSERT_FALSE(line.empty());
  std::printf("  uid %u, 40 connections: served, told and closed, other; the text: %s\n", kCrowdUid,
              line.c_str());
  EXPECT_EQ(line, "28 12 0 too many connections of this user, try again later") << server_->err();
  EXPECT_EQ(countOf(server_->err(), "share of 28 connections reached"), 1) << server_->err();
  Conn root;
  EXPECT_EQ(root.exchange(kSecret), token_);
}

}  // namespace
}  // namespace vardok
