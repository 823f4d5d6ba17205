/*
 * Runs the built server as a child of the test and checks, once the case has done its worst, that
 * it still serves. start() keeps the secret and the token that it gave; expectHealthy() later
 * compares what an old and a new connection get with that token, so a server that lost or changed
 * it fails.
 */
#include "tests/support/server_under_attack.h"

#include <unistd.h>

#include "tests/support/isolation.h"

namespace vardok::test {

void ServerUnderAttack::SetUp() {
  if (std::string(VARDOK_SERVER_BIN).empty()) GTEST_SKIP() << "no server built";
  const std::string why = isolateSocketPath();
  if (!why.empty()) GTEST_SKIP() << why;
}

void ServerUnderAttack::start(const ServerOptions& options, const std::string& secret) {
  ::unlink("/tmp/vardok-test.sock");  // one left by an earlier case of this process
  server_ = std::make_unique<ServerProcess>(options);
  ASSERT_TRUE(server_->waitUntilListening()) << server_->err();
  secret_ = secret;
  // Without a secret token_ is not set here, and expectHealthy() has no token to compare with.
  if (secret.empty()) return;
  Conn first;
  ASSERT_TRUE(first.connected());
  token_ = first.exchange(secret);
  ASSERT_EQ(token_.size(), 33u) << token_ << server_->err();
}

void ServerUnderAttack::openBystander() {
  bystander_ = std::make_unique<Conn>();
  ASSERT_TRUE(bystander_->connected());
  ASSERT_TRUE(bystander_->open());
}

void ServerUnderAttack::expectHealthy(const std::string& secret) {
  const std::string& s = secret.empty() ? secret_ : secret;
  ASSERT_TRUE(server_->running()) << server_->ended();
  // openBystander() has already done the first two steps on this connection, so authenticate()
  // takes it up from there.
  if (bystander_) {
    EXPECT_EQ(bystander_->authenticate(s), token_) << "the bystander connection\n"
                                                   << server_->ended();
  }
  Conn again;
  ASSERT_TRUE(again.connected()) << server_->ended();
  EXPECT_EQ(again.exchange(s), token_) << "a new connection with the secret\n" << server_->ended();
  Conn wrong;
  ASSERT_TRUE(wrong.connected()) << server_->ended();
  EXPECT_EQ(wrong.exchange(s + "x"), "!authentication failed") << server_->ended();
  EXPECT_TRUE(server_->running()) << server_->ended();
}

}  // namespace vardok::test
