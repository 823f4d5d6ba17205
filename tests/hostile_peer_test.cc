// Hostile peers against the built server on the real socket path (isolated
// like the other end-to-end tests).  Every case ends with the same check:
// the server still runs, a connection that was opened before the case still
// completes an exchange, and the secret store did not change (the secret
// still verifies with the same token, another secret still mismatches).
//
// The server runs as a child of the test (support/server_process.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/stream.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/sample_messages.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/tmp/vardok-test.sock";
const std::string kSecret = "hostile-test-secret";

Bytes wire(const Message& m) { return encodeMessage(m).value(); }

using test::Conn;
using test::countOf;
using test::exchangeRequests;
using test::request;
using test::ServerOptions;
using test::ServerProcess;

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VARDOK_SERVER_BIN).empty()) GTEST_SKIP() << "no server built";
    const std::string why = test::isolateSocketPath();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Starts a server, establishes kSecret (unless `establish` is false) and
  // opens the bystander connection that must still work after the case.
  void start(bool establish = true, rlim_t nofile = 0) {
    ::unlink(kPath);
    ServerOptions options;
    options.nofile = nofile;
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->waitUntilListening()) << server_->err();
    if (establish) {
      Conn first;
      ASSERT_TRUE(first.connected());
      token_ = first.exchange(kSecret);
      ASSERT_EQ(token_.size(), 33u) << token_;
    }
    bystander_ = std::make_unique<Conn>();
    ASSERT_TRUE(bystander_->connected());
    ASSERT_TRUE(bystander_->open());
  }

  // The check that ends every case.
  void expectHealthy(const std::string& secret = kSecret) {
    ASSERT_TRUE(server_->running()) << server_->err();
    EXPECT_EQ(bystander_->authenticate(secret), token_) << "the bystander connection";
    Conn again;
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.exchange(secret), token_) << "a new connection with the secret";
    Conn wrong;
    ASSERT_TRUE(wrong.connected());
    EXPECT_EQ(wrong.exchange(secret + "x"), "!authentication failed");
    EXPECT_TRUE(server_->running());
  }

  // Waits until standard error holds `n` lines containing `text`.
  bool waitForLog(const std::string& text, int n) {
    return server_->waitFor(
        [&](const std::string&, const std::string& e) { return countOf(e, text) >= n; });
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Conn> bystander_;
  std::string token_;
};

// Every proper prefix of every valid request, then a close: "read: unexpected
// EOF", except after exactly a size field (end of stream, no line).  Closing
// between messages leaves no line at all.
TEST_F(HostilePeer, TruncationsAndClosesMidMessage) {
  start();
  int expected = 0;
  for (const Message& m : test::sampleMessages()) {
    if (m.type % 2 != 0) continue;  // requests only (T-types are even)
    const Bytes whole = wire(m);
    for (std::size_t keep = 1; keep < whole.size(); ++keep) {
      Conn c;
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep))));
      ::shutdown(c.fd(), SHUT_WR);
      EXPECT_TRUE(c.closedByServer()) << "type " << int(m.type) << " kept " << keep;
      if (keep != 4) ++expected;
    }
    Conn between;  // a whole request, its reply, then the end
    ASSERT_TRUE(between.connected());
    ASSERT_TRUE(between.call(m).ok());
  }
  ASSERT_TRUE(waitForLog("read: unexpected EOF", expected)) << server_->err();
  expectHealthy();
  std::this_thread::sleep_for(50ms);
  const std::string err = server_->err();
  EXPECT_EQ(countOf(err, "read: unexpected EOF"), expected);
  EXPECT_EQ(countOf(err, "\n"), expected) << "no other log line: " << err;
}

TEST_F(HostilePeer, BadSizesTypesAndBodies) {
  start();
  struct Case {
    std::string name;
    Bytes bytes;
    std::string text;
  };
  std::vector<Case> cases;
  for (std::uint8_t size = 0; size <= 6; ++size) {
    Bytes b = {size, 0, 0, 0, Tversion, 0, 0, 0};
    cases.push_back(
        {"size " + std::to_string(size), b, size < 4 ? "invalid length" : "malformed Fcall"});
  }
  cases.push_back({"16 MiB + 1", {1, 0, 0, 1, Tversion, 0, 0}, "message too large"});
  for (std::uint8_t type :
       {std::uint8_t{99}, std::uint8_t{106}, std::uint8_t{128}, std::uint8_t{255}})
    cases.push_back({"type " + std::to_string(type), {7, 0, 0, 0, type, 1, 0}, "malformed Fcall"});
  Message clunk = request(Tclunk, 1);
  Bytes surplus = wire(clunk);
  surplus.push_back(0);
  surplus[0] = static_cast<std::uint8_t>(surplus.size());
  cases.push_back({"a surplus byte", surplus, "malformed Fcall"});
  Message auth = request(Tauth, 1);
  auth.uname = "agent";
  Bytes pastEnd = wire(auth);  // uname's count one past the bytes left
  pastEnd[11] = static_cast<std::uint8_t>(pastEnd[11] + 3);
  cases.push_back({"a string count past the end", pastEnd, "malformed Fcall"});
  Message write = request(Twrite, 1);
  write.data = {1, 2, 3};
  for (int delta : {1, -1}) {
    Bytes b = wire(write);
    b[19] = static_cast<std::uint8_t>(b[19] + delta);  // count[4] after fid[4] offset[8]
    cases.push_back({"a Twrite count " + std::to_string(delta), b, "malformed Fcall"});
  }
  Message walk = request(Twalk, 1);
  walk.wname.assign(16, "n");
  Bytes seventeen = wire(walk);
  seventeen[15] = 17;  // the name count, with a 17th name appended
  for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{'n'}})
    seventeen.push_back(b);
  seventeen[0] = static_cast<std::uint8_t>(seventeen.size());
  cases.push_back({"a Twalk of 17 names", seventeen, "malformed Fcall"});

  std::map<std::string, int> want;
  for (const Case& c : cases) {
    Conn conn;
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    EXPECT_TRUE(conn.closedByServer()) << c.name;
    ++want["read: " + c.text];
  }
  for (const auto& [line, n] : want)
    EXPECT_TRUE(waitForLog(line, n)) << line << "\n" << server_->err();
  expectHealthy();
  const std::string err = server_->err();
  for (const auto& [line, n] : want) EXPECT_EQ(countOf(err, line), n) << line;
}

// 1,000 connections that each announce a message of 16 MiB and send no more
// cost the server less than 64 MiB of resident memory.
TEST_F(HostilePeer, ThousandBigSizeHeadersCostLittleMemory) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 2200) {
    rlimit more{std::max<rlim_t>(mine.rlim_max, 4096), std::max<rlim_t>(mine.rlim_max, 4096)};
    if (::setrlimit(RLIMIT_NOFILE, &more) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
  }
  start();  // the server inherits the raised limit
  const long before = server_->rssKiB();
  std::vector<Conn> held(1000);
  const Bytes header = {0, 0, 0, 1};  // 16 MiB exactly, the largest size accepted
  for (Conn& c : held) {
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(header));
  }
  ASSERT_TRUE(server_->waitFor([](const std::string& o, const std::string&) {
    return countOf(o, "New connection from") >= 1000 + 2;
  })) << server_->err();
  std::this_thread::sleep_for(300ms);  // let every connection reach its read
  const long after = server_->rssKiB();
  RecordProperty("rss_growth_kib", std::to_string(after - before));
#ifndef VARDOK_SANITIZED
  EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
#endif
  expectHealthy();
  held.clear();
  expectHealthy();
}

// A peer that sends a request one byte at a time with pauses, and one that
// pipelines requests and never reads a reply: others are not held up.
TEST_F(HostilePeer, SlowAndNonReadingPeersHoldUpNoOne) {
  start();
  Conn deaf;  // fills its socket with requests and never reads
  ASSERT_TRUE(deaf.connected());
  ::fcntl(deaf.fd(), F_SETFL, O_NONBLOCK);
  Message read = request(Tread, 5);
  read.fid = 9;
  read.count = 1024;
  Bytes many;
  for (int i = 0; i < 2000; ++i) {
    const Bytes one = wire(read);
    many.insert(many.end(), one.begin(), one.end());
  }
  std::size_t sent = 0;
  for (int stuck = 0; stuck < 20 && sent < 4u << 20;) {  // until both buffers are full
    ssize_t n = ::send(deaf.fd(), many.data(), many.size(), MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<std::size_t>(n), stuck = 0;
    else
      ++stuck, std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(sent, 0u);
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    Conn c;
    for (std::uint8_t b : wire(exchangeRequests("")[0])) {
      c.send({b});
      std::this_thread::sleep_for(100ms);
    }
    FdStream s(c.fd());
    Result<Message> r = readMessage(s);
    EXPECT_TRUE(r && r.value().type == Rversion);
    slowDone = true;
  });
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  expectHealthy();  // while the slow peer is still sending and the deaf one is stuck
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_FALSE(slowDone.load()) << "the slow peer should still be sending";
  slow.join();
  EXPECT_TRUE(slowDone.load());
  deaf.close();
  expectHealthy();
}

// With a low RLIMIT_NOFILE and more connections than it allows, the server
// serves as many as its cap leaves room for, keeps running, neither spins
// nor fails an accept, and serves again once connections end.
TEST_F(HostilePeer, RunningOutOfDescriptors) {
  start(true, 32);
  const long cpu0 = server_->cpuTicks();
  std::vector<Conn> flood(60);
  std::this_thread::sleep_for(2s);
  const long cpu = server_->cpuTicks() - cpu0;
  const int acceptLines = countOf(server_->err(), "accept: ");
  EXPECT_EQ(acceptLines, 0) << "the cap leaves room below the descriptor limit";
  EXPECT_LT(cpu, sysconf(_SC_CLK_TCK) / 2) << "the accept loop spins";
  EXPECT_TRUE(server_->running());
  flood.clear();  // descriptors free again
  expectHealthy();
  const int later = countOf(server_->err(), "accept: ");
  Conn fresh;
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.exchange(kSecret), token_);
  EXPECT_LE(countOf(server_->err(), "accept: "), later + 1);
}

// A peer that closes before its reply is sent: no SIGPIPE, a "write: %v"
// line, and the server goes on.
TEST_F(HostilePeer, PeerClosingBeforeItsReply) {
  start();
  const Message v = exchangeRequests("")[0];
  Bytes burst;  // many requests, so that replies are still due when it closes
  for (int i = 0; i < 500; ++i) {
    const Bytes one = wire(v);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  for (int attempt = 0; attempt < 50 && countOf(server_->err(), "write: ") == 0; ++attempt) {
    Conn c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(burst));
    c.close();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(waitForLog("write: ", 1)) << server_->err();
  EXPECT_TRUE(server_->running()) << "ended by a signal?";
  expectHealthy();
}

// 100 connections racing their first writes with different secrets: exactly
// one establishes, 99 mismatch.
TEST_F(HostilePeer, HundredRacingFirstWrites) {
  start(false);
  constexpr int kRacers = 100;
  std::vector<Conn> conns(kRacers);
  for (Conn& c : conns) ASSERT_TRUE(c.connected() && c.open());
  std::vector<std::string> results(kRacers);
  std::barrier go(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back([&, i] {
      go.arrive_and_wait();
      results[static_cast<std::size_t>(i)] =
          conns[static_cast<std::size_t>(i)].authenticate("racer-" + std::to_string(i));
    });
  for (std::thread& t : racers) t.join();
  int winners = 0, mismatches = 0;
  std::string winner;
  for (int i = 0; i < kRacers; ++i) {
    const std::string& r = results[static_cast<std::size_t>(i)];
    if (r == "!authentication failed")
      ++mismatches;
    else if (r.size() == 33) {
      ++winners;
      winner = "racer-" + std::to_string(i);
      token_ = r;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(mismatches, kRacers - 1);
  ASSERT_TRUE(server_->waitFor([](const std::string& o, const std::string&) {
    return countOf(o, "✗ Secret mismatch!\n") >= kRacers - 1;
  }));
  const std::string out = server_->out();
  EXPECT_EQ(countOf(out, "✓ Secret established (first connection)\n"), 1);
  EXPECT_EQ(countOf(out, "✗ Secret mismatch!\n"), kRacers - 1);
  ASSERT_EQ(winners, 1);
  expectHealthy(winner);
}

}  // namespace
}  // namespace vardok
