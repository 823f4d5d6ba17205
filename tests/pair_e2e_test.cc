// Both built programs on the real socket path: a fresh server per test and
// the client run against it, as a user would run them.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/isolation.h"

namespace vardok {
namespace {

using test::ChildProcess;
using test::Finished;

// Each test has one server process, started in SetUp and stopped in TearDown. runClient returns
// only when the client has ended, so the runs inside a test follow one another against the same
// server.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and the test body does not run, but TearDown still does, with
    // `server_` empty.
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
    auto started = ChildProcess::start(VARDOK_SERVER_BIN);
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(started).value());
    // No client runs before this line has appeared, so a connect cannot race the server's start.
    ASSERT_TRUE(server_->waitForLine("Waiting for connections...")) << server_->err();
  }
  void TearDown() override {
    if (server_) (void)server_->stop();
  }

  // A client that could not be run is recorded as a failure and gives an empty Finished. EXPECT is
  // used because ASSERT needs a function that returns void.
  Finished runClient(const std::vector<std::string>& args) {
    auto done = test::runToEnd(VARDOK_CLIENT_BIN, args);
    EXPECT_TRUE(done) << done.error();
    if (!done) return {};
    EXPECT_TRUE(done.value().exit.exited);
    return std::move(done).value();
  }

  // Reads the server's console until it has printed `line` `times` times,
  // so that what a test looks at in it is complete.
  bool serverPrinted(const std::string& line, std::size_t times) {
    // Each look recounts all lines so far; only whole lines equal to `line` count, and `times` is
    // a minimum.
    return server_->waitUntil([&](const ChildProcess& s) {
      std::size_t n = 0;
      for (const std::string& l : s.outLines()) n += l == line;
      return n >= times;
    });
  }

  std::optional<ChildProcess> server_;
};

// Gives the first capture group, so `pattern` needs one; an empty result means no match.
std::string match(const std::string& text, const char* pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

std::string tokenOf(const std::string& out) {
  return match(out, "\nSession token: ([0-9a-f]{32})\n");
}

// The client's whole standard output for an accepted run.
std::string acceptedRun(const std::string& secret, const std::string& token) {
  // The counts are in bytes: "s3cret" gives count 6, and 33 is the token's 32 digits plus its
  // newline.
  return "Connected to server\n"
         "Version: Rversion tag 65535 msize 8192 version '9P2000'\n"
         "Auth: Rauth tag 1 qid (0000000000000001 0 A)\n"
         "Write secret: Rwrite tag 2 count " +
         std::to_string(secret.size()) +
         "\n"
         "Read token: Rread tag 3 count 33 \"" +
         token +
         "\\n\"\n"
         "Session token: " +
         token +
         "\n"
         "Attach: Rattach tag 4 qid (0000000000000000 0 d)\n"
         "\n\u2713 Successfully authenticated and attached!\n"
         "Use this secret to reconnect: " +
         secret + "\n";
}

std::string logMessage(const std::string& err) {
  // For "2024/01/02 03:04:05 Auth failed: x" and a newline this gives "Auth failed: x"; without
  // the time stamp it gives an empty string.
  return match(err, R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");
}

TEST_F(PairTest, FirstRunEstablishesLaterRunsGetTheSameTokenWrongSecretIsRefused) {
  Finished first = runClient({"s3cret"});
  EXPECT_EQ(first.exit.status, 0);
  const std::string token = tokenOf(first.out);
  // Fatal, because an empty token would be found at position 0 by the search at the end.
  ASSERT_NE(token, "") << first.out;
  EXPECT_EQ(first.out, acceptedRun("s3cret", token));
  EXPECT_EQ(first.err, "");

  Finished again = runClient({"s3cret"});
  EXPECT_EQ(again.exit.status, 0);
  EXPECT_EQ(again.out, acceptedRun("s3cret", token));
  EXPECT_EQ(again.err, "");

  // Differs from the stored secret by a trailing newline alone, so a comparison that trimmed its
  // input would show here.
  Finished wrong = runClient({"s3cret\n"});
  EXPECT_EQ(wrong.exit.status, 1);
  EXPECT_EQ(wrong.out,
            "Connected to server\n"
            "Version: Rversion tag 65535 msize 8192 version '9P2000'\n"
            "Auth: Rauth tag 1 qid (0000000000000001 0 A)\n"
            "Write secret: Rerror tag 2 ename authentication failed\n");
  EXPECT_EQ(logMessage(wrong.err), "Auth failed: authentication failed");

  // A search made too early would pass merely because the output had not arrived yet.
  ASSERT_TRUE(serverPrinted("\u2717 Secret mismatch!", 1)) << server_->out();
  EXPECT_EQ(server_->out().find(token), std::string::npos);
}

TEST_F(PairTest, GeneratedSecretRunsWholeAndReconnects) {
  Finished made = runClient({"new"});
  EXPECT_EQ(made.exit.status, 0);
  const std::string secret = match(made.out, "^Generated secret: ([0-9a-f]{32})\n");
  const std::string token = tokenOf(made.out);
  ASSERT_NE(secret, "") << made.out;
  ASSERT_NE(token, "") << made.out;
  // Both are 32 hex digits, so the patterns alone would not notice one value printed in both
  // places.
  EXPECT_NE(secret, token);
  EXPECT_EQ(made.out, "Generated secret: " + secret + "\n" + acceptedRun(secret, token));
  EXPECT_EQ(made.err, "");

  Finished again = runClient({secret});
  EXPECT_EQ(again.exit.status, 0);
  EXPECT_EQ(again.out, acceptedRun(secret, token));

  ASSERT_TRUE(serverPrinted("\u2713 Secret verified (reconnection)", 1)) << server_->out();
  EXPECT_EQ(server_->out().find(secret), std::string::npos);
  EXPECT_EQ(server_->out().find(token), std::string::npos);
}

}  // namespace
}  // namespace vardok
