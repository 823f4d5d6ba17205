// Hostile peers against the built server on the real socket path (isolated
// like the other end-to-end tests).  Every case ends with the same check:
// the server still runs, a connection that was opened before the case still
// completes an exchange, and the secret store did not change (the secret
// still verifies with the same token, another secret still mismatches).
//
// The server runs as a child of the test (support/server_under_attack.h).

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "protocol/stream.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/needs.h"
#include "tests/support/sample_messages.h"
#include "tests/support/server_process.h"
#include "tests/support/server_under_attack.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSecret = "hostile-test-secret";

Bytes wire(const Message& m) { return encodeMessage(m).value(); }

using test::Conn;
using test::countOf;
using test::exchangeRequests;
using test::request;
using test::ServerOptions;

// Every case but the race starts with kSecret established and a bystander
// connection open.
class HostilePeer : public test::ServerUnderAttack {
 protected:
  void start(const ServerOptions& options = {}) {
    ServerUnderAttack::start(options, kSecret);
    if (!HasFatalFailure()) openBystander();
  }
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
    ::shutdown(between.fd(), SHUT_WR);
    EXPECT_TRUE(between.closedByServer()) << "type " << int(m.type) << " whole";
  }
  // The server logs a connection's line before it closes it, and every one
  // of them has been seen closed: the log is complete for them.
  ASSERT_TRUE(server().waitForErr("read: unexpected EOF", expected)) << server().err();
  const std::string err = server().err();
  EXPECT_EQ(countOf(err, "read: unexpected EOF"), expected);
  EXPECT_EQ(countOf(test::withoutPeerLines(test::afterStartLine(err)), "\n"), expected)
      << "no other log line: " << err;
  expectHealthy();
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
    EXPECT_TRUE(server().waitForErr(line, n)) << line << "\n" << server().err();
  expectHealthy();
  const std::string err = server().err();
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
  const long before = server().rssKiB();
  std::vector<Conn> held(1000);
  const Bytes header = {0, 0, 0, 1};  // 16 MiB exactly, the largest size accepted
  for (Conn& c : held) {
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(header));
  }
  ASSERT_TRUE(server().waitForOut("New connection from", 1000 + 2)) << server().err();
  // Each header read: each connection has reached the read of its body.
  for (Conn& c : held) ASSERT_TRUE(c.readByServer());
  const long after = server().rssKiB();
  RecordProperty("rss_growth_kib", std::to_string(after - before));
#ifndef VARDOK_SANITIZED
  EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
#endif
  expectHealthy();
  held.clear();
  expectHealthy();
}

// A peer that sends a request one byte at a time, and one that pipelines
// requests and never reads a reply: others are not held up.
TEST_F(HostilePeer, SlowAndNonReadingPeersHoldUpNoOne) {
  start();
  Conn deaf;  // fills its socket with requests and never reads
  ASSERT_TRUE(deaf.connected());
  ASSERT_EQ(::fcntl(deaf.fd(), F_SETFL, O_NONBLOCK), 0) << errnoText(errno);
  Message read = request(Tread, 5);
  read.fid = 9;
  read.count = 1024;
  Bytes many;
  for (int i = 0; i < 2000; ++i) {
    const Bytes one = wire(read);
    many.insert(many.end(), one.begin(), one.end());
  }
  // Until both buffers are full: the server, blocked on replies nobody
  // reads, makes no more room for a second.
  std::size_t sent = 0;
  while (sent < 4u << 20) {
    const ssize_t n = ::send(deaf.fd(), many.data(), many.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << errnoText(errno);
    pollfd room{deaf.fd(), POLLOUT, 0};
    const int ready = ::poll(&room, 1, 1000);
    ASSERT_GE(ready, 0) << errnoText(errno);
    if (ready == 0) break;
  }
  ASSERT_GT(sent, 0u);
  // The slow peer's bytes reach the server one at a time, each read before
  // the next is sent; the last is held back until the others were served.
  const Bytes slowRequest = wire(exchangeRequests("")[0]);
  std::promise<void> begun;
  std::promise<void> othersServed;
  std::thread slow([&, served = othersServed.get_future()] {
    Conn c;
    EXPECT_TRUE(c.connected());
    for (std::size_t i = 0; i + 1 < slowRequest.size(); ++i)
      EXPECT_TRUE(c.send({slowRequest[i]}) && c.readByServer()) << "byte " << i;
    begun.set_value();
    // A server held up by this peer would keep the others waiting for
    // ever: past the deadline the last byte goes anyway, which frees it,
    // and the test fails instead of hanging.
    if (served.wait_for(20s) == std::future_status::timeout)
      ADD_FAILURE() << "the others were not served while this peer was mid-request";
    EXPECT_TRUE(c.send({slowRequest.back()}));
    FdStream s(c.fd());
    Result<Message> r = readMessage(s);
    EXPECT_TRUE(r && r.value().type == Rversion);
  });
  begun.get_future().wait();
  const auto t0 = Clock::now();
  expectHealthy();  // while the slow peer is mid-request and the deaf one is stuck
  EXPECT_LT(Clock::now() - t0, 5s);
  othersServed.set_value();
  slow.join();
  deaf.close();
  expectHealthy();
}

// With a low RLIMIT_NOFILE and more connections than it allows, the server
// serves as many as its cap leaves room for, keeps running, neither spins
// nor fails an accept, and serves again once connections end.
TEST_F(HostilePeer, RunningOutOfDescriptors) {
  VARDOK_SKIP_UNLESS(test::needsRoot("connect as root, whom the server does not hold to a share"));
  ServerOptions few;
  few.nofile = 32;
  start(few);
  const long cpu0 = server().cpuTicks();
  std::vector<Conn> flood(60);
  // The server takes as many as its cap leaves room for (the limit less a
  // margin of 8), and the rest wait in the listen queue: no accept fails.
  // At the cap it has seen the first connection (closed), the bystander
  // and 23 of the flood.
  constexpr int atTheCap = 1 + (32 - 8);
  ASSERT_TRUE(server().waitForOut("New connection from", atTheCap)) << server().out();
  const long cpu = server().cpuTicks() - cpu0;
  EXPECT_EQ(countOf(server().err(), "accept: "), 0)
      << "the cap leaves room below the descriptor limit: " << server().err();
  EXPECT_LT(cpu, sysconf(_SC_CLK_TCK) / 2) << "the accept loop spins";
  EXPECT_TRUE(server().running());
  flood.clear();  // descriptors free again
  expectHealthy();
  const int later = countOf(server().err(), "accept: ");
  Conn fresh;
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.exchange(kSecret), token_);
  EXPECT_LE(countOf(server().err(), "accept: "), later + 1);
}

// Threads that have served a connection wait to accept the next one
// themselves.  With several of them waiting, a flood is still served no
// more than the cap at once, the rest waiting in the listen queue.
TEST_F(HostilePeer, ThreadsWaitingToAcceptKeepToTheCap) {
  VARDOK_SKIP_UNLESS(test::needsRoot("connect as root, whom the server does not hold to a share"));
  ServerOptions few;
  few.nofile = 32;  // a cap of 24, of which the bystander holds one
  start(few);
  // Eight exchanges at once, twice: afterwards up to eight threads wait.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> crowd;
    crowd.reserve(8);
    for (int i = 0; i < 8; ++i)
      crowd.emplace_back([this] {
        Conn c;
        EXPECT_EQ(c.exchange(kSecret), token_);
      });
    for (std::thread& t : crowd) t.join();
  }
  const int before = countOf(server().out(), "New connection from");
  std::vector<Conn> flood(60);
  constexpr int served = 24 - 1;
  ASSERT_TRUE(server().waitForOut("New connection from", before + served)) << server().out();
  std::this_thread::sleep_for(300ms);  // time for any past the cap to show
  EXPECT_EQ(countOf(server().out(), "New connection from"), before + served);
  // Served ones end, one after another and then four at once: each time
  // their threads and the accept loop look for the next connection
  // together, and one more is served for each, no more.
  for (std::size_t i = 0; i < 8; ++i) {
    flood[i].close();
    if (i < 4) {
      ASSERT_TRUE(server().waitForOut("New connection from", before + served + int(i) + 1))
          << server().out();
    }
  }
  ASSERT_TRUE(server().waitForOut("New connection from", before + served + 8)) << server().out();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(server().out(), "New connection from"), before + served + 8);
  EXPECT_EQ(countOf(server().err(), "accept: "), 0) << server().err();
  flood.clear();
  expectHealthy();
}

// A peer's bound name is shown whoever accepts its connection: the accept
// loop, or a thread whose connection has ended and that waits in accept4
// itself.  Coming one after another, each peer but perhaps the first is
// accepted by such a thread.
TEST_F(HostilePeer, NamedPeersAreShownWhoeverAcceptsThem) {
  start();
  const std::string prefix = "@vardok-peer-" + std::to_string(::getpid()) + "-";
  for (int i = 0; i < 4; ++i) {
    const std::string name = prefix + std::to_string(i);
    SCOPED_TRACE(name);
    {
      Conn named(name);
      ASSERT_TRUE(named.connected()) << errnoText(errno);
      EXPECT_EQ(named.exchange(kSecret), token_);
    }
    // Written before the first reply, and so there by now.
    EXPECT_EQ(countOf(server().out(), "New connection from " + name + "\n"), 1) << server().out();
  }
  EXPECT_EQ(countOf(server().out(), "New connection from " + prefix), 4) << server().out();
  expectHealthy();
}

// A figure of the status of the server's thread `tid` (its pid: the
// listening thread), such as "Threads" (of the whole process) or
// "voluntary_ctxt_switches"; -1 once the server has gone.
long threadFigure(pid_t pid, pid_t tid, const std::string& field) {
  const std::string status =
      test::slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

// After a burst, at most 64 threads stay for the next connections, those
// waiting in accept4 and those waiting for a hand-off together; each waits
// in accept4 until the listener's timeout (5 s), and then goes.  The
// accept loop waits there too, and meets the same timeout without a word.
TEST_F(HostilePeer, ABurstLeavesAtMost64ThreadsForAWhileAndTheirWaitLogsNothing) {
  start();
  const pid_t pid = server().pid();
  auto threads = [pid] { return threadFigure(pid, pid, "Threads"); };
  constexpr long kBurst = 150;
  constexpr long kWaiting = 64;
  std::vector<Conn> burst(kBurst);
  for (Conn& c : burst) ASSERT_TRUE(c.open());
  const long held = threads();
  // Beside a thread for each connection: the listening thread, the
  // stopping thread and the bystander's (and a sanitizer's own).
  const long own = held - kBurst;
  ASSERT_GE(own, 3);
  burst.clear();  // all at once
  // Those past the bound go as soon as their connection has, before the
  // first of the waiting ones could leave.
  const auto closed = Clock::now();
  long left = held;
  while ((left = threads()) > own + kWaiting && Clock::now() < closed + 4s)
    std::this_thread::sleep_for(5ms);  // the poll's pace
  std::printf("  %ld threads with the burst held, %ld once it closed\n", held, left);
  EXPECT_LE(left, own + kWaiting) << "threads stay past the bound of those that wait";
  // The accept loop sleeps in accept4 since the burst's last connection;
  // it sleeps again only once that wait has ended, by the timeout.
  const long asleep = threadFigure(pid, pid, "voluntary_ctxt_switches");
  const auto end = Clock::now() + 20s;
  while (threadFigure(pid, pid, "voluntary_ctxt_switches") == asleep && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(threadFigure(pid, pid, "voluntary_ctxt_switches"), asleep)
      << "the accept loop never left accept4";
  // The waiting ones go too, once they have waited.
  while ((left = threads()) > own && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, own) << "waiting threads stay for good";
  EXPECT_EQ(countOf(test::withoutPeerLines(test::afterStartLine(server().err())), "\n"), 0)
      << server().err();
  expectHealthy();
}

// A peer that closes before its reply is sent: no SIGPIPE, a "write: %v"
// line, and the server goes on.
TEST_F(HostilePeer, PeerClosingBeforeItsReply) {
  start();
  const Message v = exchangeRequests("")[0];
  // More replies than a socket holds (each write is queued with hundreds
  // of bytes of its own): some are still due when the peer closes, however
  // fast the server is.
  Bytes burst;
  for (int i = 0; i < 2000; ++i) {
    const Bytes one = wire(v);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  Conn c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(burst));
  c.close();
  EXPECT_TRUE(server().waitForErr("write: ")) << server().err();
  EXPECT_TRUE(server().running()) << "ended by a signal?";
  expectHealthy();
}

// 100 connections racing their first writes with different secrets: exactly
// one establishes, 99 mismatch.
TEST_F(HostilePeer, HundredRacingFirstWrites) {
  VARDOK_SKIP_UNLESS(
      test::needsRoot("connect as root, whose wrong secrets the server does not slow"));
  ServerUnderAttack::start();
  constexpr int kRacers = 100;
  std::vector<Conn> conns(kRacers);
  for (Conn& c : conns) ASSERT_TRUE(c.connected() && c.open());
  std::vector<std::string> results(kRacers);
  std::barrier go(kRacers);
  std::vector<std::thread> racers;
  racers.reserve(kRacers);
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
  ASSERT_TRUE(server().waitForOut("✗ Secret mismatch!\n", kRacers - 1));
  const std::string out = server().out();
  EXPECT_EQ(countOf(out, "✓ Secret established (first connection)\n"), 1);
  EXPECT_EQ(countOf(out, "✗ Secret mismatch!\n"), kRacers - 1);
  ASSERT_EQ(winners, 1);
  expectHealthy(winner);
}

}  // namespace
}  // namespace vardok
