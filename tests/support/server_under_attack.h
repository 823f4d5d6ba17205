// A fixture for tests that attack the built server on the real socket path
// and then check that it came through: the path is isolated (the test is
// skipped when it cannot be), the server runs as a child with the options
// a case chooses (environment, limits, a command in front of it), and
// every case can end with expectHealthy().
//
//   class Floods : public test::ServerUnderAttack {};
//   TEST_F(Floods, Something) {
//     ServerOptions options;
//     options.limits = {{RLIMIT_AS, 256 << 20}};
//     start(options, "a secret");             // establishes it, keeps its token
//     ... attack ...
//     ASSERT_TRUE(server().waitForErr("read: ", 3)) << server().err();
//     const long rss = server().settledRssKiB(before + 64 * 1024);
//     expectHealthy();
//   }
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"

namespace vardok::test {

class ServerUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the server and waits until it listens.  With a non-empty
  // `secret`, establishes it and keeps the token it gave.
  void start(const ServerOptions& options = {}, const std::string& secret = "");
  // Opens a connection (version and auth done) that expectHealthy() then
  // checks still completes an exchange.
  void openBystander();
  // The server still runs, the bystander (if any) and a new connection
  // get the token with `secret` (the one start() established, by
  // default), and a wrong secret is refused.
  void expectHealthy(const std::string& secret = "");

  ServerProcess& server() { return *server_; }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Conn> bystander_;
  std::string secret_;
  std::string token_;
};

}  // namespace vardok::test
