// The built server as a service: its clean stop on a signal, a socket
// handed over by socket activation, its readiness notices, and its log
// lines under the journal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/io.h"
#include "protocol/error.h"
#include "tests/support/child_process.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using test::ChildProcess;
using test::Conn;
using test::ServerOptions;
using test::ServerProcess;

constexpr const char* kPath = "/tmp/vardok-test.sock";
constexpr const char* kStartLines =
    "Server listening on /tmp/vardok-test.sock\nWaiting for connections...\n";

std::optional<ino_t> socketInode() {
  struct stat st {};
  if (::lstat(kPath, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return st.st_ino;
}

ChildProcess start(const std::string& program, const std::vector<std::string>& args = {}) {
  auto started = ChildProcess::start(program, args);
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return std::move(started).value();
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Each stop signal ends the server with status 0 and one log line, its
// socket removed, also while a connection is being served.
TEST_F(Service, StopSignalsEndCleanlyAndRemoveTheSocket) {
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    ChildProcess server = start(VARDOK_SERVER_BIN);
    ASSERT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
    Conn open;  // a connection thread is running when the signal comes
    ASSERT_TRUE(open.open());
    ASSERT_TRUE(socketInode());
    ASSERT_TRUE(server.signal(sig));
    std::optional<ChildProcess::Exit> e = server.wait();
    ASSERT_TRUE(e) << "the server did not stop";
    EXPECT_TRUE(e->exited) << "ended by signal " << e->signal;
    EXPECT_EQ(e->status, 0);
    EXPECT_FALSE(socketInode()) << "the socket is left behind";
    EXPECT_TRUE(std::regex_match(test::afterStartLine(server.err()),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                            "stopping on " +
                                            std::string(name) + "\n")))
        << server.err();
    EXPECT_TRUE(open.closedByServer());
  }
}

// A server whose user's lock another process of the user holds, longer
// than a starting server would (one stopped, or any process at all), says
// so once and still ends on each stop signal, with status 0 and its stop
// line, leaving nothing at the path.
TEST_F(Service, AServerWaitingForItsLockStopsOnASignal) {
  const std::string lock = std::string(kPath) + "." + std::to_string(::geteuid()) + ".lock";
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid()) << errnoText(errno);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0) << errnoText(errno);
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    ChildProcess server = start(VARDOK_SERVER_BIN);
    ASSERT_TRUE(server.waitUntil([](const ChildProcess& c) {
      return c.err().find("held by another process; waiting for it\n") != std::string::npos;
    })) << server.err();
    ASSERT_TRUE(server.signal(sig));
    std::optional<ChildProcess::Exit> e = server.wait();
    ASSERT_TRUE(e) << "the server did not stop";
    EXPECT_TRUE(e->exited) << "ended by signal " << e->signal;
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(test::countOf(server.err(), "waiting for it"), 1) << server.err();
    EXPECT_NE(server.err().find("stopping on " + std::string(name) + "\n"), std::string::npos)
        << server.err();
    EXPECT_EQ(server.out(), "") << "it never listened";
    EXPECT_FALSE(socketInode());
  }
}

// The socket file is removed before the stop line is written, so that a
// supervisor that acts on the line never finds the old path still there:
// with /tmp read-only at the stop, the failed removal's line comes first.
TEST_F(Service, TheSocketGoesBeforeTheStopLine) {
  VARDOK_SKIP_UNLESS(test::needsPrivateMounts("make /tmp read-only in its own namespace"));
  ChildProcess server = start(VARDOK_SERVER_BIN);
  ASSERT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
  // A read-only view of this namespace's /tmp over it, for the stop alone.
  if (::mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0)
    GTEST_SKIP() << "cannot bind /tmp over itself: " << errnoText(errno);
  const bool readOnly =
      ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  const int err = errno;
  std::optional<ChildProcess::Exit> e;
  if (readOnly) {
    EXPECT_TRUE(server.signal(SIGTERM));
    e = server.wait();
  }
  EXPECT_EQ(::umount2("/tmp", MNT_DETACH), 0) << errnoText(errno);
  ASSERT_TRUE(readOnly) << "remount read-only: " << errnoText(err);
  ASSERT_TRUE(e) << "the server did not stop";
  EXPECT_TRUE(std::regex_match(
      test::afterStartLine(server.err()),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stop: unlink /tmp/vardok-test\.sock: )"
                 R"(Read-only file system\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping on SIGTERM\n)")))
      << server.err();
}

// A server that listens at the path once the first one's file is gone keeps
// its socket when the first one stops.
TEST_F(Service, StoppingLeavesALaterServersSocket) {
  ChildProcess first = start(VARDOK_SERVER_BIN);
  ASSERT_TRUE(first.waitForLine("Waiting for connections...")) << first.err();
  // A later server listens at the path only once the first one's file is
  // gone: it leaves a live server alone.
  ASSERT_EQ(::unlink(kPath), 0);
  ChildProcess later = start(VARDOK_SERVER_BIN);
  ASSERT_TRUE(later.waitForLine("Waiting for connections...")) << later.err();
  const std::optional<ino_t> laters = socketInode();
  ASSERT_TRUE(laters);
  std::optional<ChildProcess::Exit> e = first.stop();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->exited);
  EXPECT_EQ(e->status, 0);
  EXPECT_EQ(socketInode(), laters);
  Conn c;
  EXPECT_EQ(c.exchange("s3cret").size(), 33u);
  EXPECT_TRUE(later.waitForLine("✓ Secret established (first connection)"));
  EXPECT_EQ(first.out().find("New connection"), std::string::npos);
}

// systemd-socket-activate makes the socket and hands it over at the first
// connection; the server serves it as it is and leaves it there.
TEST_F(Service, SocketActivationServesTheSocketItIsHanded) {
  const char* activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  ::unlink(kPath);
  ChildProcess server = start(activate, {"-l", kPath, VARDOK_SERVER_BIN});
  ASSERT_TRUE(server.waitUntil([](const ChildProcess& c) {
    return c.err().find("Listening on") != std::string::npos;
  })) << server.err();
  const std::optional<ino_t> made = socketInode();
  ASSERT_TRUE(made);
  {
    Conn c;
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.exchange("s3cret").size(), 33u);
  }
  ASSERT_TRUE(server.waitForLine("✓ Client attached successfully")) << server.err();
  EXPECT_TRUE(server.out().starts_with(kStartLines)) << server.out();
  EXPECT_EQ(socketInode(), made) << "the server made the socket again";
  std::optional<ChildProcess::Exit> e = server.stop();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->exited);
  EXPECT_EQ(e->status, 0);
  EXPECT_EQ(socketInode(), made) << "the activator's socket was removed";
}

// Handed sockets that are not one listening Unix stream socket are refused.
TEST_F(Service, SocketActivationRefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    std::string script;  // run by sh with the server as $0
    const char* reason;
  };
  const Case cases[] = {
      {"two descriptors", "LISTEN_PID=$$ LISTEN_FDS=2 exec \"$0\" 3</dev/null 4</dev/null",
       "socket activation: LISTEN_FDS=2: one listening socket expected"},
      {"not a socket", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" 3</dev/null",
       "socket activation: getsockopt 3: Socket operation on non-socket"},
  };
  // What it checks is that no socket is made: none may be there before,
  // such as the one an activator left in an earlier test of this process.
  ::unlink(kPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = test::runToEnd("/bin/sh", {"-c", c.script, VARDOK_SERVER_BIN});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done.value().exit.status, 1);
    EXPECT_EQ(done.value().out, "");
    EXPECT_NE(done.value().err.find(std::string(c.reason) + "\n"), std::string::npos)
        << done.value().err;
    EXPECT_FALSE(socketInode());
  }
}

// A handed listener that is non-blocking, as a service manager makes them,
// is made blocking: an accept loop on a non-blocking one would spin.  The
// flag belongs to the socket's open file, which the test shares.
TEST_F(Service, SocketActivationMakesTheHandedListenerBlocking) {
  ::unlink(kPath);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid()) << errnoText(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kPath);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << errnoText(errno);
  ASSERT_EQ(::listen(listener.get(), 16), 0) << errnoText(errno);
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char script[] = "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"";
  char server[] = VARDOK_SERVER_BIN;
  char* argv[] = {sh, dashC, script, server, nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << errnoText(errno);
  if (pid == 0) {  // only async-signal-safe calls until exec
    test::endWithParent(parent);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 ||
        ::dup2(listener.get(), 3) < 0 || ::fcntl(3, F_SETFD, 0) != 0)
      ::_exit(127);
    ::close_range(4, ~0u, 0);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaped{pid};
  Conn c;
  ASSERT_TRUE(c.connected());
  // A server that has gone leaves the connection queued on the test's copy.
  const timeval limit{20, 0};
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  EXPECT_EQ(c.exchange("s3cret").size(), 33u);
  const int flags = ::fcntl(listener.get(), F_GETFL);
  ASSERT_GE(flags, 0) << errnoText(errno);
  EXPECT_EQ(flags & O_NONBLOCK, 0) << "the listener was left non-blocking";
}

// Sockets handed to another process (LISTEN_PID names the test, not the
// server) are not the server's: it makes its own, and serves there.
TEST_F(Service, SocketActivationOfAnotherProcessIsLeftAlone) {
  ::unlink(kPath);
  ChildProcess server =
      start("/bin/sh",
            {"-c", "LISTEN_PID=$PPID LISTEN_FDS=1 exec \"$0\" 3</dev/null", VARDOK_SERVER_BIN});
  ASSERT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
  EXPECT_TRUE(socketInode());
  Conn c;
  EXPECT_EQ(c.exchange("s3cret").size(), 33u);
  std::optional<ChildProcess::Exit> e = server.stop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 0) << server.err();
  EXPECT_FALSE(socketInode()) << "the server's own socket is removed";
}

// A datagram socket of the test's own, as NOTIFY_SOCKET names it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name)
      : name_(name), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    if (bound_ && name_[0] == '/') (void)::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" after 20 s.
  std::string next() {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20000) != 1) return "";
    char buf[256];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  UniqueFd fd_;
  bool bound_ = false;
};

TEST_F(Service, ReadinessAndStopAreNotified) {
  // Names of this run's own: a path in the scratch folder, and an abstract
  // name that carries the test's pid.
  const std::vector<std::string> names = {test::scratchDir() + "/notify.sock",
                                          "@vardok-notify-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    ASSERT_TRUE(notify.bound());
    ServerOptions options;
    options.env = {"NOTIFY_SOCKET=" + name};
    ServerProcess server(options);
    EXPECT_EQ(notify.next(), "READY=1");
    // Ready means listening: a connection is served at once.
    Conn c;
    EXPECT_EQ(c.exchange("s3cret").size(), 33u);
    ASSERT_TRUE(::kill(server.pid(), SIGTERM) == 0);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_TRUE(server.waitForErr("stopping on SIGTERM")) << server.err();
  }
}

// Under the journal each log line carries its priority and no date;
// with JOURNAL_STREAM naming another file the log is dated as ever.
TEST_F(Service, JournalLinesCarryTheirPriority) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run a peer of another user", {65534}));
  // JOURNAL_STREAM names the server's standard error as systemd would.
  const std::vector<std::string> journal = {
      "/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\""};
  ServerProcess server(ServerOptions{.command = journal});
  ASSERT_TRUE(server.waitUntilListening()) << server.err();
  // Each authentication event names its peer's uid and pid: here this
  // process's own.
  for (int i = 0; i < 2; ++i) {
    Conn first;
    ASSERT_EQ(first.exchange("s3cret").size(), 33u);
  }
  // A failure: a peer that ends inside a message.
  {
    Conn cut;
    ASSERT_TRUE(cut.send({0x20, 0, 0, 0, 100}));
  }
  ASSERT_TRUE(server.waitForErr("read: unexpected EOF")) << server.err();
  // A refusal: 32 wrong secrets of one user within a minute.
  ASSERT_EQ(::chmod(kPath, 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    for (int i = 0; i < 32; ++i) {
      Conn wrong;
      if (wrong.exchange("wrong") != "!authentication failed") ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(server.waitForErr("slowed down")) << server.err();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.waitForErr("stopping on SIGTERM")) << server.err();
  EXPECT_TRUE(std::regex_match(server.err().substr(0, server.err().find('\n') + 1),
                               std::regex(R"(<6>serving at most [0-9,]+ connections \(\w+\)\n)")))
      << server.err();
  const std::string self = "uid 0 pid " + std::to_string(::getpid());
  std::string refused;
  for (int i = 0; i < 32; ++i)
    refused += "<4>uid 65534 pid " + std::to_string(child) + ": secret refused\n";
  EXPECT_EQ(test::afterStartLine(server.err()),
            "<6>" + self + ": secret established\n<6>" + self + ": secret verified\n" +
                "<3>read: unexpected EOF\n" + refused +
                "<4>uid 65534: 32 wrong secrets in a minute, slowed down, the last from pid " +
                std::to_string(child) + "\n<6>stopping on SIGTERM\n");

  // A budget past the memory: the cap of one, and the refusal that says why.
  ServerOptions greedy{.command = journal};
  greedy.env = {"VARDOK_MEMORY_BUDGET=1048576G"};
  ServerProcess over(greedy);
  ASSERT_TRUE(over.waitUntilListening()) << over.err();
  ASSERT_EQ(::kill(over.pid(), SIGTERM), 0);
  ASSERT_TRUE(over.waitForErr("stopping on SIGTERM")) << over.err();
  EXPECT_TRUE(std::regex_match(
      over.err(), std::regex(R"(<6>serving at most 1 connection \(memory\)\n)"
                             R"(<4>the memory budget \(1,125,899,906,842,624 bytes\) is not below )"
                             R"(the memory limit \([0-9,]+ bytes\): it leaves the connections no )"
                             R"(memory of their own\n<6>stopping on SIGTERM\n)")))
      << over.err();

  // Another file's identity: the usual dated lines.
  ServerOptions plain;
  plain.env = {"JOURNAL_STREAM=1:1"};
  ServerProcess elsewhere(plain);
  ASSERT_TRUE(elsewhere.waitUntilListening()) << elsewhere.err();
  ASSERT_EQ(::kill(elsewhere.pid(), SIGTERM), 0);
  ASSERT_TRUE(elsewhere.waitForErr("stopping on SIGTERM")) << elsewhere.err();
  EXPECT_TRUE(
      std::regex_match(test::afterStartLine(elsewhere.err()),
                       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping on SIGTERM\n)")))
      << elsewhere.err();
}

// A folder standing for the unit's credentials, holding `secret` as the
// credential vardok-secret unless that is null; its path.
std::string credentials(const char* secret) {
  std::string dir = test::newScratchFolder("credentials");
  EXPECT_FALSE(dir.empty());
  if (secret != nullptr) {
    EXPECT_EQ(test::writeNewFile(dir + "/vardok-secret", secret), "");
  }
  return dir;
}

// With the credential the server starts with its secret established: the
// first writer of another secret is refused, the credential's (its first
// line) is verified, and the secret is never shown.  Without one in the
// folder the first writer establishes, as ever.
TEST_F(Service, ACredentialEstablishesTheSecretAtStart) {
  {
    ServerOptions given;
    given.env = {"CREDENTIALS_DIRECTORY=" + credentials("cred-s3cret\nsecond line\n")};
    ServerProcess server(given);
    ASSERT_TRUE(server.waitUntilListening()) << server.err();
    {
      Conn first;
      EXPECT_EQ(first.exchange("mine"), "!authentication failed");
    }
    Conn admin;
    const std::string token = admin.exchange("cred-s3cret");
    EXPECT_EQ(token.size(), 33u) << token;
    EXPECT_TRUE(server.waitForOut("✓ Secret verified (reconnection)")) << server.out();
    EXPECT_EQ(test::countOf(server.out(), "✓ Secret established"), 0) << server.out();
    EXPECT_EQ(test::countOf(server.out(), "✗ Secret mismatch!"), 1) << server.out();
    EXPECT_NE(server.err().find("secret established from credential vardok-secret\n"),
              std::string::npos)
        << server.err();
    for (const std::string& shown : {server.out(), server.err()}) {
      EXPECT_EQ(shown.find("cred-s3cret"), std::string::npos) << shown;
      EXPECT_EQ(shown.find(token.substr(0, 32)), std::string::npos) << shown;
    }
  }

  ServerOptions none;
  none.env = {"CREDENTIALS_DIRECTORY=" + credentials(nullptr)};
  ServerProcess trusting(none);
  ASSERT_TRUE(trusting.waitUntilListening()) << trusting.err();
  Conn first;
  EXPECT_EQ(first.exchange("mine").size(), 33u);
  EXPECT_TRUE(trusting.waitForOut("✓ Secret established (first connection)")) << trusting.out();
}

// A credential that is there but gives no secret stops the start, before
// the socket is made, with its reason; none of its bytes is shown.
TEST_F(Service, ACredentialThatGivesNoSecretStopsTheStart) {
  ::unlink(kPath);
  struct Case {
    const char* name;
    std::string make;  // run by sh in the credentials folder
    std::string reason;
  };
  const std::string tooLong(131072, 'x');
  const Case cases[] = {
      {"empty", ": >vardok-secret", ": no secret on its first line"},
      {"an empty first line", "printf '\\nhidden-rest\\n' >vardok-secret",
       ": no secret on its first line"},
      {"too long", "head -c 131072 /dev/zero | tr '\\0' x >vardok-secret",
       ": the secret's line is longer than 131071 bytes"},
      {"a folder", "mkdir vardok-secret", " is not a regular file"},
      {"a FIFO", "mkfifo vardok-secret", " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = credentials(nullptr);
    auto made = test::runToEnd("/bin/sh", {"-c", "cd \"$0\" && " + c.make, dir});
    ASSERT_TRUE(made && made.value().exit.status == 0);
    auto done = test::runToEnd("/usr/bin/env", {"CREDENTIALS_DIRECTORY=" + dir, VARDOK_SERVER_BIN});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done.value().exit.status, 1);
    EXPECT_EQ(done.value().out, "");
    const std::string& err = done.value().err;
    EXPECT_EQ(test::countOf(err, "\n"), 1) << err;
    EXPECT_NE(err.find(" credential vardok-secret: "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(c.reason + "\n")) << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
    EXPECT_EQ(err.find("xxx"), std::string::npos) << err;
    EXPECT_FALSE(socketInode());
  }
}

// Two servers of one user started at the same moment: exactly one of
// them listens, where clients reach it, and the other exits 1 leaving the
// path to it, also when the path holds a leftover socket.  Without the
// lock both could find the path free, and one would listen on a file that
// the other had removed.
TEST_F(Service, OfTwoServersStartedAtOnceExactlyOneServes) {
  constexpr int kTries = 150;
  int leftovers = 0;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    if (i % 2 == 1) {
      // The file a killed server leaves behind.
      UniqueFd old(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      std::strcpy(to.sun_path, kPath);
      ::unlink(kPath);
      ASSERT_EQ(::bind(old.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      ++leftovers;
    }
    ChildProcess a = start(VARDOK_SERVER_BIN);
    ChildProcess b = start(VARDOK_SERVER_BIN);
    ChildProcess* both[] = {&a, &b};
    ChildProcess* serving = nullptr;
    int listening = 0;
    for (ChildProcess* c : both) {
      if (c->waitForLine("Waiting for connections...")) {
        ++listening;
        serving = c;
        continue;
      }
      std::optional<ChildProcess::Exit> e = c->wait();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->status, 1);
      EXPECT_NE(c->err().find("another server is listening at the path; it is left alone"),
                std::string::npos)
          << c->err();
    }
    ASSERT_EQ(listening, 1) << "a: " << a.err() << "b: " << b.err();
    Conn client;
    ASSERT_EQ(client.exchange("s3cret").size(), 33u);
    EXPECT_TRUE(serving->waitForLine("✓ Secret established (first connection)")) << serving->out();
    std::optional<ChildProcess::Exit> stopped = serving->stop();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(socketInode()) << "the stop leaves no file";
  }
  EXPECT_EQ(leftovers, kTries / 2);
}

// A squatter, a listener of another user at the path (one that no client
// talks to), keeps no server of root from serving: root's takes the path
// and logs the squatter's uid.  A server of a third user leaves it and
// exits 1 naming that uid; one of the squatter's own user leaves it as it
// leaves any live server of its own.
TEST_F(Service, ASquatterAtThePathKeepsNoServerOfRootFromServing) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run users of their own", {65533, 65534}));
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  constexpr uid_t kSquatter = 65534;
  // The squatter: binds the path and listens, accepting nothing, until it
  // is killed; the pipe says when it listens.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    test::endWithParent(::getppid());
    if (::setresgid(kSquatter, kSquatter, kSquatter) != 0 ||
        ::setresuid(kSquatter, kSquatter, kSquatter) != 0)
      ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, kPath);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::listen(fd, 4) != 0 || ::chmod(kPath, 0777) != 0)
      ::_exit(4);
    (void)!::write(ready[1], "l", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the squatter did not listen";
  ::close(ready[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{squatter};

  const std::string copy = test::copyForAnotherUser(VARDOK_SERVER_BIN);
  struct Case {
    uid_t uid;
    std::string says;
  };
  const Case others[] = {
      {65533,
       "listen unix /tmp/vardok-test.sock: uid 65534 listens at the path: a server of "
       "another user, left alone"},
      {kSquatter,
       "listen unix /tmp/vardok-test.sock: another server is listening at the path; it "
       "is left alone"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE("uid " + std::to_string(c.uid));
    const std::string id = std::to_string(c.uid);
    auto done = test::runToEnd("/usr/bin/setpriv",
                               {"--reuid=" + id, "--regid=" + id, "--clear-groups", copy});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done.value().exit.status, 1);
    EXPECT_TRUE(done.value().err.ends_with(" " + c.says + "\n")) << done.value().err;
    EXPECT_TRUE(socketInode()) << "the squatter's file stays";
  }

  ServerProcess root;
  ASSERT_TRUE(root.waitUntilListening()) << root.err();
  EXPECT_NE(root.err().find(" listen unix /tmp/vardok-test.sock: uid 65534 listened at the path, "
                            "where no client talks to it; its socket is removed\n"),
            std::string::npos)
      << root.err();
  Conn client;
  EXPECT_EQ(client.exchange("s3cret").size(), 33u);
}

// A folder of another user at the path, with something in it, keeps no
// server of root from serving either: root's moves it aside whole and logs
// where; another user's server cannot, and says why.
TEST_F(Service, AFolderOfAnotherUserAtThePathIsMovedAsideByRoot) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("run users of their own", {65533, 65534}));
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  ::unlink(kPath);
  auto made =
      test::runToEnd("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                      "mkdir /tmp/vardok-test.sock && echo kept >/tmp/vardok-test.sock/inside"});
  ASSERT_TRUE(made && made.value().exit.status == 0);
  const std::string copy = test::copyForAnotherUser(VARDOK_SERVER_BIN);
  auto other = test::runToEnd("/usr/bin/setpriv",
                              {"--reuid=65533", "--regid=65533", "--clear-groups", copy});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other.value().exit.status, 1);
  EXPECT_TRUE(other.value().err.ends_with(
      " listen unix /tmp/vardok-test.sock: unlink: Operation not permitted\n"))
      << other.value().err;

  ServerProcess root;
  ASSERT_TRUE(root.waitUntilListening()) << root.err();
  std::smatch m;
  const std::string err = root.err();
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(" listen unix /tmp/vardok-test\\.sock: a folder of uid 65534 stood at the path; "
                 "moved to (/tmp/vardok-test\\.sock\\.moved-[0-9a-f]{32})\n")))
      << err;
  EXPECT_EQ(test::slurp(m[1].str() + "/inside"), "kept\n");
  Conn client;
  EXPECT_EQ(client.exchange("s3cret").size(), 33u);
}

// What another user plants under the name of root's lock, a file it holds
// locked or a link, keeps root's server from neither its lock nor the
// path: the name is taken back, a file of root's own, and nothing a link
// names is opened.
TEST_F(Service, ALockPlantedByAnotherUserDoesNotHoldRootsServer) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("plant a lock as another user", {65534}));
  if (::access("/usr/bin/flock", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no flock or setpriv";
  const std::string lock = std::string(kPath) + ".0.lock";
  const std::string target = test::scratchDir() + "/target";
  ASSERT_EQ(test::writeNewFile(target, "untouched"), "");
  const std::string plants[] = {
      // Made, locked, and held locked for as long as the test runs.
      "exec flock \"$0\" sh -c 'echo planted; exec sleep 600'",
      "ln -s \"$1\" \"$0\" && echo planted && exec sleep 600",
  };
  for (const std::string& plant : plants) {
    SCOPED_TRACE(plant);
    ::unlink(lock.c_str());
    auto planter = ChildProcess::start(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", plant, lock, target});
    ASSERT_TRUE(planter) << planter.error();
    ChildProcess planted = std::move(planter).value();
    ASSERT_TRUE(planted.waitForLine("planted")) << planted.err();
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);
    {
      ServerProcess root;
      ASSERT_TRUE(root.waitUntilListening()) << root.err();
      Conn client;
      EXPECT_EQ(client.exchange("s3cret").size(), 33u);
    }
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(test::slurp(target), "untouched");
    (void)planted.signal(SIGKILL);
  }
  // A second name of a file of root's own, as a user may make where hard
  // links to others' files are allowed: the name is taken back too.
  const std::string own = std::string(kPath) + ".linked";
  ASSERT_EQ(test::writeNewFile(own, "untouched"), "");
  ::unlink(lock.c_str());
  ASSERT_EQ(::link(own.c_str(), lock.c_str()), 0) << errnoText(errno);
  {
    ServerProcess root;
    ASSERT_TRUE(root.waitUntilListening()) << root.err();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the lock is still a name of " << own;
  EXPECT_EQ(test::slurp(own), "untouched");
}

}  // namespace
}  // namespace vardok
