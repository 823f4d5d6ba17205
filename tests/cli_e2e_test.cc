// The command lines of both built programs: their options answer without
// connecting or touching the socket path, a secret comes from standard
// input with "-", and a leftover socket that cannot be removed is named
// with its reason.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/io.h"
#include "tests/support/child_process.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using test::ChildProcess;
using test::Finished;

constexpr const char* kPath = "/tmp/vardok-test.sock";
constexpr const char* kEstablished = "✓ Secret established (first connection)";
constexpr const char* kVerified = "✓ Secret verified (reconnection)";

Finished run(const std::string& program, const std::vector<std::string>& args) {
  auto done = test::runToEnd(program, args);
  EXPECT_TRUE(done) << done.error();
  if (!done) return {};
  EXPECT_TRUE(done.value().exit.exited) << "ended by signal " << done.value().exit.signal;
  return std::move(done).value();
}

// The client with `input` on its standard input, through a pipe.
Finished clientWithInput(const std::string& input, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"-c", "input=$1; shift; printf '%s' \"$input\" | \"$0\" \"$@\"",
                                    VARDOK_CLIENT_BIN, input};
  words.insert(words.end(), args.begin(), args.end());
  return run("/bin/sh", words);
}

struct SocketId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const SocketId&) const = default;
};

std::optional<SocketId> socketAt(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return SocketId{st.st_dev, st.st_ino};
}

std::string tokenOf(const std::string& out) {
  std::smatch m;
  static const std::regex token("\nSession token: ([0-9a-f]{32})\n");
  return std::regex_search(out, m, token) ? m[1].str() : std::string();
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
  }
  ChildProcess startServer() {
    auto started = ChildProcess::start(VARDOK_SERVER_BIN);
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    ChildProcess server = std::move(started).value();
    EXPECT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
    return server;
  }
};

const std::string kClientUsage =
    "Usage: vardok-client <secret>\n"
    "       vardok-client new      (generate new secret)\n"
    "       vardok-client -        (read the secret from the first line of standard input)\n"
    "       vardok-client -- <secret>  (the secret as it is, even when it begins with \"-\")\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n";
const std::string kServerUsage =
    "Usage: vardok-server [-h | --help | -V | --version]\n"
    "Listens on /tmp/vardok-test.sock and serves every connection until SIGTERM,\n"
    "SIGINT or SIGHUP stops it.\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n";

// Every option of both programs, against a running server that holds no
// secret yet: none of them connects, none touches its socket, and the
// first real secret after them all is still the one it trusts.
TEST_F(CommandLine, OptionsAnswerWithoutConnectingAndAFreshServerStillTrustsTheFirstSecret) {
  ChildProcess server = startServer();
  const std::optional<SocketId> before = socketAt(kPath);
  ASSERT_TRUE(before);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string version = std::string(" (vardok) ") + VARDOK_VERSION + "\n";
  auto unknown = [](const char* program, const char* what, const std::string& usage) {
    return std::string(program) + ": " + what + "\n" + usage;
  };
  const Case cases[] = {
      {VARDOK_CLIENT_BIN, {"-h"}, 0, kClientUsage, ""},
      {VARDOK_CLIENT_BIN, {"--help"}, 0, kClientUsage, ""},
      {VARDOK_CLIENT_BIN, {"--help", "s3cret"}, 0, kClientUsage, ""},
      {VARDOK_CLIENT_BIN, {"-V"}, 0, "client" + version, ""},
      {VARDOK_CLIENT_BIN, {"--version"}, 0, "client" + version, ""},
      {VARDOK_CLIENT_BIN, {"-x"}, 2, "", unknown("client", "unknown option \"-x\"", kClientUsage)},
      {VARDOK_CLIENT_BIN,
       {"--secret=s3cret"},
       2,
       "",
       unknown("client", "unknown option \"--secret=s3cret\"", kClientUsage)},
      {VARDOK_CLIENT_BIN,
       {"-help"},
       2,
       "",
       unknown("client", "unknown option \"-help\"", kClientUsage)},
      {VARDOK_CLIENT_BIN,
       {"--"},
       1,
       "Usage: client <secret>\n       client new      (generate new secret)\n",
       ""},
      {VARDOK_SERVER_BIN, {"-h"}, 0, kServerUsage, ""},
      {VARDOK_SERVER_BIN, {"--help"}, 0, kServerUsage, ""},
      {VARDOK_SERVER_BIN, {"-V"}, 0, "server" + version, ""},
      {VARDOK_SERVER_BIN, {"--version"}, 0, "server" + version, ""},
      {VARDOK_SERVER_BIN,
       {"--bogus"},
       2,
       "",
       unknown("server", "unknown option \"--bogus\"", kServerUsage)},
      {VARDOK_SERVER_BIN,
       {"ignored"},
       2,
       "",
       unknown("server", "unexpected argument \"ignored\"", kServerUsage)},
      {VARDOK_SERVER_BIN,
       {"--help", "extra"},
       2,
       "",
       unknown("server", "unexpected argument \"extra\"", kServerUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    Finished f = run(c.program, c.args);
    EXPECT_EQ(f.exit.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
  }
  EXPECT_EQ(socketAt(kPath), before) << "an option replaced the running server's socket";

  Finished real = run(VARDOK_CLIENT_BIN, {"s3cret"});
  EXPECT_EQ(real.exit.status, 0) << real.err;
  ASSERT_TRUE(server.waitForLine(kEstablished)) << server.out();
  // Lines come in order: the real client's connection is the only one.
  const std::vector<std::string> lines = server.outLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "New connection from @");
  EXPECT_EQ(test::countOf(server.out(), "New connection"), 1) << server.out();
}

// Options given with no server running leave the path as it was: empty.
TEST_F(CommandLine, ServerOptionsMakeNoSocket) {
  ::unlink(kPath);
  for (const char* option : {"--help", "-V", "--bogus"}) {
    SCOPED_TRACE(option);
    (void)run(VARDOK_SERVER_BIN, {option});
    EXPECT_FALSE(socketAt(kPath));
    EXPECT_NE(::access(kPath, F_OK), 0);
  }
}

// A memory budget that is not a size stops the server before it listens,
// with the value named; it never becomes the default.
TEST_F(CommandLine, AMemoryBudgetThatIsNoSizeStopsTheServer) {
  ::unlink(kPath);
  struct Case {
    const char* value;
    const char* shown;
  };
  for (const Case& c : {Case{"lots", "lots"}, Case{"", ""}, Case{"1.5M", "1.5M"},
                        Case{"64 M", "64 M"}, Case{"1T", "1T"}, Case{"\x1b[2J", "\\x1b[2J"}}) {
    SCOPED_TRACE(c.shown);
    auto started = ChildProcess::start(
        "/usr/bin/env", {std::string("VARDOK_MEMORY_BUDGET=") + c.value, VARDOK_SERVER_BIN});
    ASSERT_TRUE(started) << started.error();
    ChildProcess server = std::move(started).value();
    // Its output ends, unless it starts after all.
    if (server.waitForLine("Waiting for connections...")) {
      ADD_FAILURE() << "the server started: " << server.err();
      continue;
    }
    std::optional<ChildProcess::Exit> e = server.wait();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 1);
    EXPECT_EQ(server.out(), "");
    EXPECT_TRUE(
        std::regex_match(server.err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
        << server.err();
    EXPECT_TRUE(
        server.err().ends_with(std::string(" VARDOK_MEMORY_BUDGET: not a size: ") + c.shown + "\n"))
        << server.err();
    EXPECT_FALSE(socketAt(kPath));
  }
}

// "-" takes the first line of standard input, its newline dropped; it is
// never shown, and the same secret given later as an argument (after
// "--", as it begins with "-") is verified with the same token.
TEST_F(CommandLine, SecretFromStandardInput) {
  ChildProcess server = startServer();
  struct Case {
    const char* name;
    std::string input;
  };
  for (const Case& c : {Case{"nothing", ""}, Case{"only a newline", "\n"},
                        Case{"an empty first line", "\n-odd-secret\n"}}) {
    SCOPED_TRACE(c.name);
    Finished f = clientWithInput(c.input, {"-"});
    EXPECT_EQ(f.exit.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(std::regex_match(
        f.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                          R"(read standard input: no secret on its first line\n)")))
        << f.err;
  }
  // A stream with no newline, such as /dev/zero, stops the client at the
  // longest secret an argument could carry, before it connects.
  Finished endless =
      run("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a | \"$0\" -", VARDOK_CLIENT_BIN});
  EXPECT_EQ(endless.exit.status, 1);
  EXPECT_EQ(endless.out, "");
  EXPECT_NE(
      endless.err.find("read standard input: the secret's line is longer than 131071 bytes\n"),
      std::string::npos)
      << endless.err;

  Finished first = clientWithInput("-odd-secret\nsecond line\n", {"-"});
  ASSERT_EQ(first.exit.status, 0) << first.err;
  EXPECT_EQ(first.out.find("-odd-secret"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Write secret: Rwrite tag 2 count 11\n"), std::string::npos)
      << first.out;
  EXPECT_TRUE(first.out.ends_with(
      "\nUse the same secret to reconnect: the line read from standard input\n"))
      << first.out;
  EXPECT_TRUE(server.waitForLine(kEstablished));
  // Lines come in order: the refused inputs above never connected.
  EXPECT_EQ(test::countOf(server.out(), "New connection"), 1) << server.out();

  Finished again = run(VARDOK_CLIENT_BIN, {"--", "-odd-secret"});
  ASSERT_EQ(again.exit.status, 0) << again.err;
  EXPECT_EQ(tokenOf(again.out), tokenOf(first.out));
  EXPECT_FALSE(tokenOf(first.out).empty());
  EXPECT_TRUE(server.waitForLine(kVerified));

  // A last line with no newline is the whole secret.
  Finished unended = clientWithInput("-odd-secret", {"-"});
  EXPECT_EQ(unended.exit.status, 0) << unended.err;
  EXPECT_EQ(tokenOf(unended.out), tokenOf(first.out));
  // All the server wrote of the three runs read first.
  EXPECT_TRUE(server.waitUntil(
      [](const ChildProcess& s) { return test::countOf(s.out(), kVerified) == 2; }));
  EXPECT_EQ(server.out().find("-odd-secret"), std::string::npos);
}

// A socket left by root in the sticky /tmp cannot be removed by another
// user's server, which fails with the reason of the removal.
TEST_F(CommandLine, LeftoverSocketOfAnotherUserFailsWithTheRemovalsReason) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("leave a socket of another user", {65534}));
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const std::string copy = test::copyForAnotherUser(VARDOK_SERVER_BIN);
  {
    ::unlink(kPath);
    UniqueFd left(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    ASSERT_EQ(::bind(left.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }  // closed: only the file is left
  const std::optional<SocketId> leftover = socketAt(kPath);
  ASSERT_TRUE(leftover);
  Finished f = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy});
  EXPECT_EQ(f.exit.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(std::regex_match(
      f.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen unix /tmp/vardok-test\.sock: )"
                        R"(unlink: Operation not permitted\n)")))
      << f.err;
  EXPECT_EQ(socketAt(kPath), leftover);
}

}  // namespace
}  // namespace vardok
