// The built server on the real socket path, driven with the codec as the
// client would drive it.  Every test checks at its end that no secret or
// token it used ever reached the server's standard output or error, and
// that the server was still running until it was stopped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/random_hex.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "protocol/stream.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"

namespace vardok {
namespace {

using test::ChildProcess;

constexpr const char* kPath = "/tmp/vardok-test.sock";
const std::string kEstablished = "✓ Secret established (first connection)";
const std::string kVerified = "✓ Secret verified (reconnection)";
const std::string kMismatch = "✗ Secret mismatch!";

UniqueFd dial() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fd.reset();
  return fd;
}

using test::exchangeRequests;

std::vector<Message> exchange(const std::string& secret) { return exchangeRequests(secret); }

// One client connection to the server under test.
class Conn {
 public:
  // A read that waits this long fails instead of hanging a broken test.
  Conn() : fd_(dial()) {
    const timeval deadline{20, 0};
    if (fd_.valid()) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  }
  bool connected() const { return fd_.valid(); }
  Result<Message> call(const Message& m) {
    FdStream s(fd_.get());
    Status sent = writeMessage(s, m);
    if (!sent) return sent.error();
    return readMessage(s);
  }
  Status send(const Message& m) {
    FdStream s(fd_.get());
    return writeMessage(s, m);
  }
  Result<Message> receive() {
    FdStream s(fd_.get());
    return readMessage(s);
  }
  Status sendRaw(const Bytes& b) { return writeAllFd(fd_.get(), b); }
  void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

  // Runs the client's exchange; returns the token's line ("" on refusal).
  std::string runExchange(const std::string& secret) {
    std::string token;
    for (const Message& m : exchange(secret)) {
      Result<Message> r = call(m);
      if (!r) {
        ADD_FAILURE() << "exchange: " << r.error().text();
        return "";
      }
      if (r.value().type == Rerror) return "";
      if (m.type == Tread) token.assign(r.value().data.begin(), r.value().data.end());
    }
    return token;
  }

 private:
  UniqueFd fd_;
};

using test::exchangeConsoleLines;

int countLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::isolateSocketPath();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override { stopServer(); }

  // Starts the server and waits for its second start line.
  ChildProcess& startServer(const std::vector<std::string>& args = {},
                            const std::string& program = VARDOK_SERVER_BIN) {
    auto started = ChildProcess::start(program, args);
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    server_.emplace(std::move(started).value());
    EXPECT_TRUE(server_->waitForLine("Waiting for connections...")) << server_->err();
    return *server_;
  }

  // Stops the server, which must still be running, and checks that nothing
  // confidential reached its output.
  void stopServer() {
    if (!server_) return;
    std::optional<ChildProcess::Exit> e = server_->stop();
    ASSERT_TRUE(e) << "server did not stop";
    EXPECT_TRUE(e->exited) << "server ended by signal " << e->signal << "\n" << server_->err();
    EXPECT_EQ(e->status, 0) << server_->err();
    for (const std::string& s : confidential_) {
      EXPECT_EQ(server_->out().find(s), std::string::npos) << "stdout shows " << s;
      EXPECT_EQ(server_->err().find(s), std::string::npos) << "stderr shows " << s;
    }
    server_.reset();
  }

  std::string newSecret() {
    confidential_.push_back(randomHex());
    return confidential_.back();
  }
  void keepSecret(const std::string& tokenLine) {
    if (tokenLine.size() > 1) confidential_.push_back(tokenLine.substr(0, tokenLine.size() - 1));
  }
  bool waitForLineCount(std::size_t n) {
    return server_->waitUntil([n](const ChildProcess& c) { return c.outLines().size() >= n; });
  }

  std::optional<ChildProcess> server_;
  std::vector<std::string> confidential_;
};

TEST_F(ServerE2E, FullExchangesPrintTheTranscriptAndReconnectionVerifies) {
  startServer();
  const std::string secret = newSecret();
  std::string first;
  {
    Conn c;
    ASSERT_TRUE(c.connected());
    first = c.runExchange(secret);
  }
  keepSecret(first);
  ASSERT_EQ(first.size(), 33u);
  ASSERT_TRUE(waitForLineCount(15)) << server_->out();

  Conn again;
  EXPECT_EQ(again.runExchange(secret), first);
  ASSERT_TRUE(waitForLineCount(28)) << server_->out();

  std::vector<std::string> want = {"Server listening on /tmp/vardok-test.sock",
                                   "Waiting for connections..."};
  for (const std::string& l : exchangeConsoleLines(kEstablished)) want.push_back(l);
  for (const std::string& l : exchangeConsoleLines(kVerified)) want.push_back(l);
  EXPECT_EQ(server_->outLines(), want);
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(server_->err())), "");
}

// What the main thread of `pid` waits in, by /proc: "<nr> <args> ...".
std::string systemCallOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  std::getline(f, line);
  return line;
}

// Whether that is a poll of one descriptor with no timeout.
bool pollWithoutTimeout(const std::string& call) {
  std::istringstream fields(call);
  long nr = -1;
  std::string fds, count, timeout;
  fields >> nr >> fds >> count >> timeout;
#ifdef SYS_poll
  // The int -1, shown in as many bits as the kernel keeps of it.
  if (nr == SYS_poll) return count == "0x1" && timeout.ends_with("ffffffff");
#endif
  return nr == SYS_ppoll && count == "0x1" && timeout == "0x0";
}

// An idle server sleeps until a connection comes: its accept loop, the
// main thread, waits in a poll with no timeout, not in an accept4 that
// the listener's timeout (meant for the connection threads) ends every
// few seconds.  It then serves the connection that comes.
TEST_F(ServerE2E, AnIdleServerSleepsUntilAConnectionComes) {
  startServer();
  VARDOK_SKIP_UNLESS(test::needsProcOf(server_->pid(), "syscall", "see what the server waits in"));
  EXPECT_TRUE(server_->waitUntil([](const ChildProcess& c) {
    return pollWithoutTimeout(systemCallOf(c.pid()));
  })) << systemCallOf(server_->pid());
  const std::string secret = newSecret();
  Conn c;
  ASSERT_TRUE(c.connected());
  const std::string token = c.runExchange(secret);
  keepSecret(token);
  EXPECT_EQ(token.size(), 33u);
}

TEST_F(ServerE2E, WrongSecretIsRefusedAndTheConnectionGoesOn) {
  startServer();
  Conn first;
  keepSecret(first.runExchange(newSecret()));
  const std::string wrong = newSecret();
  Conn c;
  std::vector<Message> steps = exchange(wrong);
  ASSERT_TRUE(c.call(steps[0]));
  ASSERT_TRUE(c.call(steps[1]));
  Result<Message> w = c.call(steps[2]);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w.value().type, Rerror);
  EXPECT_EQ(w.value().tag, 2);
  EXPECT_EQ(w.value().ename, "authentication failed");
  Result<Message> a = c.call(steps[4]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value().ename, "not authenticated");
  ASSERT_TRUE(server_->waitForLine("→ Rerror tag 4 ename not authenticated"));
  EXPECT_EQ(countLines(server_->outLines(), kMismatch), 1);
}

TEST_F(ServerE2E, BadInputClosesOnlyItsConnectionAndKeepsTheSecret) {
  startServer();
  const std::string secret = newSecret();
  Conn keeper;
  const std::string token = keeper.runExchange(secret);
  keepSecret(token);
  struct Case {
    const char* what;
    Bytes bytes;
    bool thenShutdown;
    std::string logged;
  } cases[] = {
      {"does not decode", {7, 0, 0, 0, 0, 0, 0}, false, "read: malformed Fcall"},
      {"size below 4", {3, 0, 0, 0}, false, "read: invalid length"},
      {"ends inside a message", {19, 0, 0, 0, Tversion}, true, "read: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn bad;
    ASSERT_TRUE(bad.sendRaw(c.bytes));
    if (c.thenShutdown) bad.shutdownWrite();
    Result<Message> r = bad.receive();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEndOfStream()) << r.error().text();
    EXPECT_TRUE(server_->waitUntil([&c](const ChildProcess& p) {
      return p.err().find(c.logged) != std::string::npos;
    })) << server_->err();
  }
  std::vector<Message> steps = exchange(secret);
  Result<Message> read = keeper.call(steps[3]);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read.value().data.begin(), read.value().data.end()), token);
  Conn later;
  EXPECT_EQ(later.runExchange(secret), token);
  ASSERT_TRUE(server_->waitForLine(kVerified));
}

TEST_F(ServerE2E, LeftoverFileAtThePathIsRemovedAtStart) {
  struct Case {
    const char* what;
    void (*leave)();
  } cases[] = {
      {"regular file", [] { std::ofstream(kPath) << "left"; }},
      {"socket of a dead server",
       [] {
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(kPath);
    c.leave();
    // Held open, so that its inode number cannot be handed to the socket
    // that replaces it.
    UniqueFd left(::open(kPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(left.valid()) << errnoText(errno);
    struct stat was {};
    ASSERT_EQ(::fstat(left.get(), &was), 0);
    startServer();
    // Replaced by the server's own socket.
    struct stat now {};
    ASSERT_EQ(::lstat(kPath, &now), 0);
    EXPECT_TRUE(S_ISSOCK(now.st_mode));
    EXPECT_NE(now.st_ino, was.st_ino);
    Conn conn;
    ASSERT_TRUE(conn.connected());
    Message v = exchange("")[0];
    Result<Message> r = conn.call(v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value().type, Rversion);
    stopServer();
  }
}

// A server that could not listen: status 1, nothing on standard output and
// one dated log line that names the path and a reason matching `reason`
// (a regular expression).
void expectListenRefused(const test::Finished& run, const std::string& reason) {
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.out, "");
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen unix /tmp/vardok-test\.sock: )" +
                        reason + "\n");
  EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
}

TEST_F(ServerE2E, ListenFailureIsOneLogLineAndStatus1) {
  ::unlink(kPath);
  ASSERT_EQ(::mkdir(kPath, 0700), 0) << errnoText(errno);
  const std::string inside = std::string(kPath) + "/keep";
  std::ofstream(inside) << "x";
  auto run = test::runToEnd(VARDOK_SERVER_BIN);
  ::unlink(inside.c_str());
  ::rmdir(kPath);
  ASSERT_TRUE(run) << run.error();
  // The directory cannot be removed: its removal's reason, not the bind's.
  expectListenRefused(run.value(), "unlink: Is a directory");
}

// A second server started while one listens leaves the path, the socket
// file and the first server as they were, and says why.
TEST_F(ServerE2E, SecondServerLeavesALiveServerAlone) {
  startServer();
  const std::string secret = newSecret();
  Conn old;
  const std::string token = old.runExchange(secret);
  keepSecret(token);
  struct stat before {};
  ASSERT_EQ(::lstat(kPath, &before), 0);

  auto second = test::runToEnd(VARDOK_SERVER_BIN);
  ASSERT_TRUE(second) << second.error();
  expectListenRefused(second.value(), "another server is listening at the path; it is left alone");

  struct stat after {};
  ASSERT_EQ(::lstat(kPath, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket file was replaced";
  EXPECT_EQ(after.st_dev, before.st_dev);
  // The first server still serves, old connections and new ones alike,
  // with the secret it holds.
  Result<Message> read = old.call(exchange(secret)[3]);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(std::string(read.value().data.begin(), read.value().data.end()), token);
  Conn later;
  ASSERT_TRUE(later.connected());
  EXPECT_EQ(later.runExchange(secret), token);
  ASSERT_TRUE(server_->waitForLine(kVerified));
}

// Both first writes are on the wire before either reply is read.
TEST_F(ServerE2E, RacingFirstWritesGiveOneEstablishedAndOneMismatch) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    startServer();
    Conn a, b;
    const std::vector<Message> sa = exchange(newSecret()), sb = exchange(newSecret());
    ASSERT_TRUE(a.call(sa[1]));
    ASSERT_TRUE(b.call(sb[1]));
    ASSERT_TRUE(a.send(sa[2]));
    ASSERT_TRUE(b.send(sb[2]));
    Result<Message> ra = a.receive(), rb = b.receive();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ((ra.value().type == Rwrite) + (rb.value().type == Rwrite), 1);
    ASSERT_TRUE(server_->waitUntil([](const ChildProcess& c) {
      return countLines(c.outLines(), "→ Rwrite tag 2 count 32") +
                 countLines(c.outLines(), "→ Rerror tag 2 ename authentication failed") ==
             2;
    })) << server_->out();
    EXPECT_EQ(countLines(server_->outLines(), kEstablished), 1);
    EXPECT_EQ(countLines(server_->outLines(), kMismatch), 1);
    stopServer();
  }
}

// The connections are capped below the descriptor limit: a peer past the
// cap waits in the listen queue, nothing fails or is logged, and it is
// served once a connection ends.
TEST_F(ServerE2E, ConnectionsPastTheCapWaitAndAreServedOnceOneEnds) {
#ifdef VARDOK_SANITIZED
  GTEST_SKIP() << "five descriptors leave none for the sanitizer runtime; the hostile-peer "
                  "suite starves the server of descriptors with room for it";
#endif
  const std::string prlimit = "/usr/bin/prlimit";
  if (::access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  // 0-2 standard streams, 3 the listener, 4 the one connection there is
  // room for: the server caps its connections at one and never reaches
  // the descriptor limit.
  startServer({"--nofile=5:5", VARDOK_SERVER_BIN}, prlimit);
  Message version = exchange("")[0];
  auto a = std::make_unique<Conn>();
  ASSERT_TRUE(a->call(version));
  Conn b;
  ASSERT_TRUE(b.send(version));

  a.reset();
  Result<Message> r = b.receive();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r.value().type, Rversion);
  // b waited in the listen queue: no accept failed and nothing was logged
  // but the stop.  Stopped first, so that all it wrote has been read.
  ASSERT_TRUE(server_->stop()) << "server did not stop";
  EXPECT_TRUE(
      std::regex_match(test::withoutPeerLines(test::afterStartLine(server_->err())),
                       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping on SIGTERM\n)")))
      << server_->err();
  server_.reset();
}

// A console nobody reads any more (server | head) costs the server its
// lines, never its life or its connections.
TEST_F(ServerE2E, ConsoleWithoutReaderKeepsServing) {
  startServer();
  const std::string secret = newSecret();
  server_->closeOutput();
  Conn a;
  const std::string token = a.runExchange(secret);
  keepSecret(token);
  ASSERT_EQ(token.size(), 33u);
  EXPECT_EQ(Conn().runExchange(secret), token);
}

// Many connections print at once; a line split by another would not be one
// of the lines that an exchange prints.
TEST_F(ServerE2E, ConsoleLinesStayWholeUnderManyConnections) {
  startServer();
  const std::string secret = newSecret();
  Conn first;
  const std::string token = first.runExchange(secret);
  keepSecret(token);
  constexpr int kThreads = 32, kRounds = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::vector<int> good(kThreads, 0);
  std::atomic<int> done{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) good[t] += Conn().runExchange(secret) == token;
      ++done;
    });
  // The server blocks once its output pipe is full, so keep reading it.
  EXPECT_TRUE(server_->waitUntil([&done](const ChildProcess&) { return done == kThreads; }));
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds);

  const std::size_t total = 2 + 13 * (1 + kThreads * kRounds);
  ASSERT_TRUE(waitForLineCount(total)) << server_->outLines().size();
  std::set<std::string> allowed = {"Server listening on /tmp/vardok-test.sock",
                                   "Waiting for connections...", kEstablished};
  for (const std::string& l : exchangeConsoleLines(kVerified)) allowed.insert(l);
  const std::vector<std::string> lines = server_->outLines();
  EXPECT_EQ(lines.size(), total);
  for (const std::string& l : lines) EXPECT_TRUE(allowed.count(l)) << "split line: " << l;
  EXPECT_EQ(countLines(lines, kVerified), kThreads * kRounds);
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(server_->err())), "");
}

// The server's threads, by id, at this moment.
std::set<std::string> threadIds(pid_t pid) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ids.insert(e.path().filename().string());
  return ids;
}

// Connections one after the other, then in waves of many at once, are
// served by threads that served earlier ones (far fewer thread ids than
// connections), and each starts with nothing of the connection before it
// on its thread: not its fids, not their authentication.
TEST_F(ServerE2E, ConnectionsReuseThreadsAndStartWithNothingOfTheLastOne) {
  startServer();
  const std::string secret = newSecret();
  const pid_t pid = server_->pid();
  std::set<std::string> seen = threadIds(pid);
  std::string token;
  constexpr int kSequential = 40;
  for (int i = 0; i < kSequential; ++i) {
    Conn c;
    ASSERT_TRUE(c.connected());
    std::vector<Message> steps = exchange(secret);
    // The fid that the last connection authenticated and attached through
    // means nothing on this one.
    ASSERT_TRUE(c.call(steps[0]));
    Result<Message> read = c.call(steps[3]);  // fid 1 is no auth fid yet: plain content
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(std::string(read.value().data.begin(), read.value().data.end()),
              "hello from server\n")
        << "connection " << i;
    Result<Message> attach = c.call(steps[4]);
    ASSERT_TRUE(attach) << attach.error().text();
    EXPECT_EQ(attach.value().ename, "not authenticated") << "connection " << i;
    for (std::size_t s = 1; s < steps.size(); ++s) {
      Result<Message> r = c.call(steps[s]);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_NE(r.value().type, Rerror) << r.value().ename;
      if (steps[s].type == Tread) token.assign(r.value().data.begin(), r.value().data.end());
    }
    keepSecret(token);
    ASSERT_EQ(token.size(), 33u);
    const std::set<std::string> now = threadIds(pid);
    seen.insert(now.begin(), now.end());
    ASSERT_TRUE(waitForLineCount(2 + 13 * (i + 1)));  // read, so that the pipe never fills
  }
  // The listening thread and the few that took turns; without reuse every
  // connection brings a thread of its own.
  EXPECT_LE(seen.size(), std::size_t{kSequential / 4})
      << "threads seen over " << kSequential << " connections";

  constexpr int kWave = 32, kWaves = 4;
  seen = threadIds(pid);
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<Conn> conns(kWave);
    std::vector<std::thread> clients;
    clients.reserve(kWave);
    std::vector<std::string> got(kWave);
    std::atomic<int> done{0};
    for (int c = 0; c < kWave; ++c)
      clients.emplace_back([&, c] {
        got[c] = conns[c].runExchange(secret);
        ++done;
      });
    // The server blocks once its output pipe is full, so keep reading it.
    EXPECT_TRUE(server_->waitUntil([&done](const ChildProcess&) { return done == kWave; }));
    for (std::thread& t : clients) t.join();
    // All of the wave's connections are open at once here.
    const std::set<std::string> now = threadIds(pid);
    seen.insert(now.begin(), now.end());
    for (int c = 0; c < kWave; ++c) EXPECT_EQ(got[c], token) << "wave " << wave << ", " << c;
  }
  // Without reuse every wave would bring threads of its own.
  EXPECT_LT(seen.size(), std::size_t{2 * kWave + 4}) << "threads seen over " << kWaves << " waves";
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(server_->err())), "");
}

}  // namespace
}  // namespace vardok
