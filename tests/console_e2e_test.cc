// The consoles of the built programs against what a hostile peer or a
// careless start can do to them: long lines of many peers at once, the
// standard streams closed at start, and a listener run by another user.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/stream.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/long_lines.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using test::ChildProcess;
using test::Conn;
using test::ServerOptions;
using test::ServerProcess;

constexpr const char* kPath = "/tmp/vardok-test.sock";

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Each of the longest lines that a message makes keeps whole in one
// write, with its reply's line, from twelve peers at once: a line split
// by another would be none of the lines sent.
TEST_F(ConsoleE2E, LongLinesOfManyPeersStayWholeThroughAPipe) {
  auto started = ChildProcess::start(VARDOK_SERVER_BIN);
  ASSERT_TRUE(started) << started.error();
  ChildProcess server = std::move(started).value();
  ASSERT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();

  constexpr int kPeers = 12, kRounds = 4;
  constexpr std::size_t kName = 4000;
  std::atomic<int> done{0};
  std::vector<int> answered(kPeers, 0);
  std::vector<std::thread> peers;
  peers.reserve(kPeers);
  for (int p = 0; p < kPeers; ++p)
    peers.emplace_back([&, p] {
      Conn c;
      const Message walk = test::longWalk(1, static_cast<char>(1 + p), kName);
      for (int r = 0; r < kRounds && c.connected(); ++r) {
        Result<Message> reply = c.call(walk);
        answered[p] += reply && reply.value().type == Rerror;
      }
      ++done;
    });
  // The server blocks once the pipe is full, so keep reading it.
  EXPECT_TRUE(server.waitUntil([&done](const ChildProcess&) { return done == kPeers; }));
  for (std::thread& t : peers) t.join();
  constexpr std::size_t total = 2 + kPeers * (1 + 2 * kRounds);
  EXPECT_TRUE(server.waitUntil([](const ChildProcess& c) { return c.outLines().size() >= total; }))
      << server.outLines().size();

  std::set<std::string> allowed = {"Server listening on /tmp/vardok-test.sock",
                                   "Waiting for connections...", "New connection from @",
                                   test::longWalkReplyLine(1)};
  std::set<std::string> walks;
  for (int p = 0; p < kPeers; ++p) {
    EXPECT_EQ(answered[p], kRounds) << p;
    walks.insert(test::longWalkLine(1, static_cast<char>(1 + p), kName));
  }
  allowed.insert(walks.begin(), walks.end());
  const std::vector<std::string> lines = server.outLines();
  EXPECT_EQ(lines.size(), total);
  int split = 0, apart = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    split += allowed.count(lines[i]) == 0;
    apart += walks.count(lines[i]) != 0 &&
             (i + 1 == lines.size() || lines[i + 1] != test::longWalkReplyLine(1));
  }
  EXPECT_EQ(split, 0) << "of " << lines.size() << " lines";
  EXPECT_EQ(apart, 0) << "requests whose reply's line did not follow at once";
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(server.err())), "");
}

// True when data waits on `fd`, without waiting for any.
bool holdsData(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Started with all three standard streams closed, the listener and the
// first connections would be descriptors 0, 1 and 2, and console and log
// lines would go to peers.
TEST_F(ConsoleE2E, ServerStartedWithClosedStreamsSendsPeersNothingUnasked) {
  ServerProcess server(
      ServerOptions{.command = {"sh", "-c", "exec \"$0\" <&- >&- 2>&-"}, .console = false});
  ASSERT_TRUE(server.waitUntilListening());
  Conn idle, other;
  ASSERT_TRUE(idle.connected() && other.connected());
  EXPECT_EQ(Conn().exchange("s3cret").size(), 33u);  // console lines for an exchange
  ASSERT_TRUE(other.send({3, 0, 0, 0}));             // a log line for a bad size
  EXPECT_TRUE(other.closedByServer());
  // Each line was written before the reply or the close that followed it.
  EXPECT_FALSE(holdsData(idle.fd()));
  EXPECT_EQ(Conn().exchange("s3cret").size(), 33u);
  EXPECT_FALSE(holdsData(idle.fd()));
  EXPECT_TRUE(server.running());
}

// The client started with standard output and error closed: its connection
// would be descriptor 1, and its console lines would go to the server.
TEST_F(ConsoleE2E, ClientStartedWithClosedStreamsSendsOnlyItsRequests) {
  ServerProcess server;
  ASSERT_TRUE(server.waitUntilListening()) << server.err();
  const std::string secret(32, 's');
  auto run =
      test::runToEnd("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&- 2>&-", VARDOK_CLIENT_BIN, secret});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run.value().exit.exited);
  EXPECT_EQ(run.value().exit.status, 0);
  std::vector<std::string> want = {"Server listening on /tmp/vardok-test.sock",
                                   "Waiting for connections..."};
  for (const std::string& l : test::exchangeConsoleLines("✓ Secret established (first connection)"))
    want.push_back(l);
  EXPECT_TRUE(server.waitFor([&want](const std::string& out, const std::string&) {
    return test::completeLines(out).size() >= want.size();
  }));
  EXPECT_EQ(test::completeLines(server.out()), want);
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(server.err())), "");
}

// The same client refused: the line it logs then must not go down the
// socket either.  A peer in the test answers the version and the auth,
// refuses the secret, and then keeps every byte that still comes until
// the client has gone.
TEST_F(ConsoleE2E, ClientStartedWithClosedStreamsAndRefusedSendsNothingMore) {
  ::unlink(kPath);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
  ASSERT_TRUE(listener.valid() &&
              ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener.get(), 1) == 0)
      << errnoText(errno);
  std::vector<std::uint8_t> requests;  // the types answered
  Bytes after;                         // what came after the refusal
  std::thread peer([&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    const timeval deadline{static_cast<time_t>(test::kChildDeadline.count() / 1000), 0};
    if (::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline) != 0) return;
    FdStream s(conn.get());
    for (;;) {
      Result<Message> m = readMessage(s);
      if (!m) return;
      Message r = m.value();
      requests.push_back(r.type);
      if (r.type == Twrite) {
        r.type = Rerror;
        r.ename = "authentication failed";
      } else {
        r.type = static_cast<std::uint8_t>(r.type + 1);
        r.aqid = Qid{1, 0, QTAUTH};
      }
      if (!writeMessage(s, r) || r.type == Rerror) break;
    }
    std::uint8_t piece[256];
    for (ssize_t n; (n = ::read(conn.get(), piece, sizeof piece)) > 0;)
      after.insert(after.end(), piece, piece + n);
  });
  auto run = test::runToEnd(
      "/bin/sh", {"-c", "exec \"$0\" \"$1\" >&- 2>&-", VARDOK_CLIENT_BIN, std::string(32, 'r')});
  ASSERT_TRUE(run) << run.error();
  peer.join();
  EXPECT_TRUE(run.value().exit.exited);
  EXPECT_EQ(run.value().exit.status, 1);
  EXPECT_EQ(requests, (std::vector<std::uint8_t>{Tversion, Tauth, Twrite}));
  EXPECT_EQ(std::string(after.begin(), after.end()), "");
}

// Anyone can listen at the path in /tmp while no server runs.  A listener
// of another user, with the socket opened to all, gets no byte from the
// client: it refuses after connecting, before it sends anything.
TEST_F(ConsoleE2E, ClientSendsNothingToAServerOfAnotherUser) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run a listener as another user", {65534}));
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  // A copy that the other user may run wherever the build tree lies; the
  // build's path, put after it, is the shell's $0, unused.
  const std::string copy = test::copyForAnotherUser(VARDOK_SERVER_BIN);
  ::unlink(kPath);  // a socket left by root, which the other user could not remove
  ServerProcess fake(ServerOptions{.command = {"setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups", "/bin/sh", "-c", "exec " + copy}});
  ASSERT_TRUE(fake.waitUntilListening()) << fake.err();
  ASSERT_EQ(::chmod(kPath, 0777), 0);
  const auto openFiles = [&fake] {
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(fake.pid()) + "/fd");
    return std::distance(begin(fds), end(fds));
  };
  const auto idleFiles = openFiles();

  auto run = test::runToEnd(VARDOK_CLIENT_BIN, {"hunter2-secret"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run.value().exit.exited);
  EXPECT_EQ(run.value().exit.status, 1);
  EXPECT_EQ(run.value().out, "");
  EXPECT_TRUE(std::regex_match(
      run.value().err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dial: peer check )"
                                  R"(/tmp/vardok-test\.sock: the server runs as uid 65534, )"
                                  R"(neither this user nor root\n)")))
      << run.value().err;
  // Once the connection is closed, the fake has read all it ever will.
  EXPECT_TRUE(fake.waitFor([&](const std::string& out, const std::string&) {
    return out.find("New connection from @\n") != std::string::npos && openFiles() == idleFiles;
  }));
  EXPECT_EQ(fake.out(),
            "Server listening on /tmp/vardok-test.sock\nWaiting for connections...\n"
            "New connection from @\n");
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(fake.err())), "");
}

}  // namespace
}  // namespace vardok
