// Peers that try to exhaust the built server's memory or threads (on the
// real socket path, isolated like the other end-to-end tests).  Each case
// prints its figures; the bounds on them leave room and are not checked in
// sanitizer builds, whose memory and threads cost far more.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/codec.h"
#include "protocol/message.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"
#include "tests/support/server_under_attack.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::countOf;
using test::ServerOptions;

const std::string kSecret = "exhaustion-test-secret";
constexpr long kMiB = 1024;  // in KiB, as /proc reports
#ifdef VARDOK_SANITIZED
constexpr bool kMemoryBounds = false;
#else
constexpr bool kMemoryBounds = true;
#endif

// Every case starts with kSecret established.
class Exhaustion : public test::ServerUnderAttack {
 protected:
  void start(const ServerOptions& options = {}) { ServerUnderAttack::start(options, kSecret); }
};

void printFigure(const char* what, long kib) {
  std::printf("  %-48s %8.1f MiB\n", what, static_cast<double>(kib) / 1024.0);
}

// Six thousand Tauths with 60 KB user names on one connection: its fid
// tables stop at their bound, so the server grows by far less than the
// 360 MB sent, and others are served meanwhile.
TEST_F(Exhaustion, ManyLongNamedAuthFidsAreBoundedPerConnection) {
  ServerOptions quiet;
  quiet.console = false;  // 6,000 console lines are not the point
  start(quiet);
  const long before = server().rssKiB();
  std::atomic<bool> flooding{true};
  std::atomic<int> servedMeanwhile{0};
  std::thread bystanders([&] {
    while (flooding) {
      Conn c;
      if (c.exchange(kSecret) == token_) ++servedMeanwhile;
    }
  });
  Conn flood;
  ASSERT_TRUE(flood.connected());
  Message auth = test::request(Tauth, 1);
  auth.uname.assign(60000, 'u');
  int accepted = 0, refused = 0;
  for (std::uint32_t afid = 0; afid < 6000; ++afid) {
    auth.afid = afid;
    Result<Message> r = flood.call(auth);
    ASSERT_TRUE(r) << r.error().text();
    if (r.value().type == Rauth)
      ++accepted;
    else if (r.value().ename == "too many fids")
      ++refused;
  }
  flooding = false;
  bystanders.join();
  const long peak = server().peakRssKiB();
  flood.close();
  const long after = server().settledRssKiB(before + 32 * kMiB);
  std::printf("  %d Tauths accepted, %d refused, %d exchanges served meanwhile\n", accepted,
              refused, servedMeanwhile.load());
  printFigure("RSS before", before);
  printFigure("peak RSS during the Tauths", peak);
  printFigure("RSS once the connection closed", after);
  EXPECT_EQ(accepted + refused, 6000);
  EXPECT_GT(refused, 5000);
  EXPECT_GT(servedMeanwhile.load(), 0);
  if (kMemoryBounds) {
    EXPECT_LT(peak - before, 96 * kMiB);
    EXPECT_LE(after - before, 32 * kMiB);
  }
  expectHealthy();
}

// Sixteen connections each send half of a 16 MiB Twrite and stop: the
// server holds about what arrived, and gives it back once they close.
TEST_F(Exhaustion, HalfSentLargeMessagesCostWhatArrivedAndAreGivenBack) {
  start();
  const long before = server().rssKiB();
  constexpr std::uint32_t kSize = 16u << 20;
  constexpr std::size_t kHalf = kSize / 2;
  Bytes half(kHalf, 'x');
  const std::uint8_t head[] = {
      static_cast<std::uint8_t>(kSize), static_cast<std::uint8_t>(kSize >> 8),
      static_cast<std::uint8_t>(kSize >> 16), static_cast<std::uint8_t>(kSize >> 24), Twrite};
  std::copy(std::begin(head), std::end(head), half.begin());
  std::vector<Conn> senders(16);
  for (Conn& c : senders) {
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(half));  // returns once the server has read all but a socket buffer
  }
  for (Conn& c : senders) ASSERT_TRUE(c.readByServer()) << "the server read all that was sent";
  const long held = server().rssKiB();
  for (Conn& c : senders) c.close();
  const long after = server().settledRssKiB(before + 64 * kMiB);
  const double perByte = static_cast<double>(held - before) * 1024.0 / (16.0 * kHalf);
  printFigure("RSS before", before);
  printFigure("RSS with 16 half-sent 16 MiB messages", held);
  printFigure("RSS once they closed", after);
  std::printf("  %.2f bytes held per byte received\n", perByte);
  if (kMemoryBounds) {
    EXPECT_LE(held - before, 192 * kMiB);
    EXPECT_LE(after - before, 64 * kMiB);
  }
  expectHealthy();
}

// Whole large writes on sixteen connections at once, the largest first:
// what their decoded data took goes back to the system once they are
// answered, while the connections stay open, also after the largest has
// been freed.  Each holds its buffer and its record, 32 MiB, at once: the
// memory budget is raised past what they need together.
TEST_F(Exhaustion, AnsweredLargeMessagesAreGivenBack) {
  ServerOptions roomy;
  roomy.env = {"VARDOK_MEMORY_BUDGET=1G"};
  start(roomy);
  const long before = server().rssKiB();
  std::vector<Conn> writers(16);
  for (std::size_t size : {std::size_t{maxMessageSize} - 23, std::size_t{12} << 20}) {
    Message write = test::request(Twrite, 1);
    write.fid = 7;  // a plain fid: the bytes are counted and dropped
    write.data.assign(size, 'x');
    std::vector<std::thread> sending;
    sending.reserve(writers.size());
    for (Conn& c : writers)
      sending.emplace_back([&] {
        Result<Message> r = c.call(write);
        EXPECT_TRUE(r && r.value().type == Rwrite && r.value().count == size);
      });
    for (std::thread& t : sending) t.join();
  }
  const long peak = server().peakRssKiB();
  const long answered = server().settledRssKiB(before + 64 * kMiB);
  for (Conn& c : writers) c.close();
  const long after = server().settledRssKiB(before + 64 * kMiB);
  printFigure("RSS before", before);
  printFigure("peak RSS, 16 writes of 16 MiB then of 12 MiB", peak);
  printFigure("RSS once answered, the 16 connections idle", answered);
  printFigure("RSS once they closed", after);
  if (kMemoryBounds) {
    EXPECT_LE(answered - before, 64 * kMiB);
    EXPECT_LE(after - before, 64 * kMiB);
  }
  expectHealthy();
}

// Whether `program` may be run by the user that the command `prefix`
// runs it as (a folder on its path that the user cannot search says no).
bool runsAs(const std::vector<std::string>& prefix, const std::string& program) {
  std::vector<std::string> probe = prefix;
  probe.insert(probe.end(), {"test", "-x", program});
  auto reach = test::runToEnd("/usr/bin/env", probe);
  return reach && reach.value().exit.exited && reach.value().exit.status == 0;
}

// Run as a uid of its own, which no other process has, with a process
// limit of 32: the cap follows what the limit leaves.  Processes of that
// uid that start after the server take the tasks it counted on: the
// threads that cannot start hold their peers in the listen queue at a
// growing pause and lower the cap to the connections then served, and
// every peer is served once tasks are free.
TEST_F(Exhaustion, ThreadsThatCannotStartKeepTheirPeersWaiting) {
  const uid_t uid = test::freshUid();
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run the server as a user of its own", {uid}));
  const std::string id = std::to_string(uid);
  const std::vector<std::string> asUser = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                           "--clear-groups"};
  std::vector<std::string> limitedAsUser = {"prlimit", "--nproc=32:32", "--"};
  limitedAsUser.insert(limitedAsUser.end(), asUser.begin(), asUser.end());
  // A copy that the user may run wherever the build tree lies; the build's
  // path, put after it, is the shell's $0, unused.
  const std::string copy = test::copyForAnotherUser(VARDOK_SERVER_BIN);
  if (!runsAs(limitedAsUser, copy)) GTEST_SKIP() << "uid " << id << " cannot run " << copy;
  ServerOptions limited;
  limited.command = limitedAsUser;
  limited.command.insert(limited.command.end(), {"/bin/sh", "-c", "exec " + copy});
  start(limited);
  // "serving at most 1 connection (tasks)" where the limit leaves one.
  ASSERT_NE(server().err().find(" (tasks)\n"), std::string::npos) << server().err();
  // Twenty tasks of the user that the server did not count: sleepers of
  // their own, ended with the test.
  std::vector<test::ChildProcess> sleepers;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> sleeper = asUser;
    sleeper.insert(sleeper.end(), {"sleep", "60"});
    auto s = test::ChildProcess::start("/usr/bin/env", sleeper);
    ASSERT_TRUE(s) << s.error();
    sleepers.push_back(std::move(s).value());
  }
  std::vector<Conn> peers(400);
  for (Conn& c : peers) ASSERT_TRUE(c.connected());
  // The failures are paced, so the sixth comes some time after the first;
  // without a pause there would be thousands of lines by the time it is
  // seen.  (Threads of other processes of the user may come and go, so the
  // pace itself is not fixed.)
  ASSERT_TRUE(server().waitForErr("pthread_create", 6)) << "the process limit did not bite\n"
                                                        << server().err().substr(0, 2000);
  const int lines = countOf(server().err(), "\n");
  const std::string err = server().err();
  std::printf("  %d log lines with %zu peers waiting, the cap's:\n", lines, peers.size());
  for (const std::string& l : test::completeLines(err))
    if (l.find("serving at most") != std::string::npos) std::printf("    %s\n", l.c_str());
  EXPECT_LT(lines, 100) << err.substr(0, 2000);
  EXPECT_EQ(countOf(err, "serving at most"), 2) << "the cap was lowered once: " << err;
  sleepers.clear();
  Conn last = std::move(peers.back());
  peers.clear();  // their threads end, and the queue moves on
  EXPECT_EQ(last.exchange(kSecret), token_) << "a peer that waited is served";
  expectHealthy();
}

// Root of a user namespace of its own, with every capability there, is
// still held to its process limit, as the kernel holds it (it asks the
// initial namespace): the cap follows the limit.
TEST_F(Exhaustion, RootOfItsOwnUserNamespaceIsHeldToItsProcessLimit) {
  const uid_t uid = test::freshUid();
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run the server as a user of its own", {uid}));
  const std::string id = std::to_string(uid);
  const std::vector<std::string> asNamespaceRoot = {
      "prlimit",       "--nproc=32:32",  "--",      "setpriv", "--reuid=" + id,
      "--regid=" + id, "--clear-groups", "unshare", "--user",  "--map-root-user"};
  VARDOK_SKIP_UNLESS(test::needsUserNamespaces("run the server as root of one", uid));
  const std::string copy = test::copyForAnotherUser(VARDOK_SERVER_BIN);
  if (!runsAs(asNamespaceRoot, copy))
    GTEST_SKIP() << "uid " << id << " cannot make a user namespace and run " << copy;
  ServerOptions limited;
  limited.command = asNamespaceRoot;
  limited.command.insert(limited.command.end(), {"/bin/sh", "-c", "exec " + copy});
  start(limited);
  EXPECT_NE(server().err().find(" (tasks)\n"), std::string::npos) << server().err();
  expectHealthy();
}

}  // namespace
}  // namespace vardok
