// The fixture that the server-under-attack tests share: what a case asks
// for reaches the server it starts.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/needs.h"
#include "tests/support/server_process.h"
#include "tests/support/server_under_attack.h"

namespace vardok {
namespace {

class ServerUnderAttackFixture : public test::ServerUnderAttack {};

// The environment entries and limits a case chooses are the server's own,
// also through a command in front of it; the rest of the environment is
// the test's.
TEST_F(ServerUnderAttackFixture, StartsTheServerWithTheChosenEnvironmentAndLimits) {
  test::ServerOptions options;
  options.env = {"VARDOK_FIXTURE_PROBE=chosen", "HOME=/nonexistent-home"};
  options.limits = {{RLIMIT_CORE, 0}, {RLIMIT_NOFILE, 77}};
  options.command = {"env"};
  start(options, "fixture-secret");
  const std::string pid = std::to_string(server().pid());
  const std::string limits = test::slurp("/proc/" + pid + "/limits");
  EXPECT_NE(limits.find("Max open files            77                   77"), std::string::npos)
      << limits;
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;
  EXPECT_GT(server().rssKiB(), 0);
  EXPECT_GE(server().peakRssKiB(), server().rssKiB());
  ASSERT_TRUE(server().waitForOut("✓ Secret established (first connection)\n"));
  expectHealthy();
  // The server makes itself undumpable: only root may read its environment.
  VARDOK_SKIP_UNLESS(test::needsProcOf(server().pid(), "environ", "read its environment"));
  std::string env(1, '\n');  // so that every entry follows a newline
  env += test::slurp("/proc/" + pid + "/environ");
  for (char& c : env)
    if (c == '\0') c = '\n';
  EXPECT_NE(env.find("\nVARDOK_FIXTURE_PROBE=chosen\n"), std::string::npos) << env;
  EXPECT_EQ(test::countOf(env, "\nHOME="), 1) << env;
  EXPECT_NE(env.find("\nHOME=/nonexistent-home\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << "the test's own environment";
}

}  // namespace
}  // namespace vardok
