// The built server with allocations failing at random (libfiu's fiu-run
// preloads a malloc that fails at the probability set through fiu-ctrl),
// while clients run exchanges; then with faults off.  Running out of memory
// may end connections, never the server, and never its secret store.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/isolation.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using test::Conn;
using test::countOf;
using test::ServerOptions;
using test::ServerProcess;

const std::string kSecret = "fault-test-secret-7f3a";

bool onPath(const std::string& program) {
  auto r = test::runToEnd("/bin/sh", {"-c", "command -v " + program});
  return r && r.value().exit.exited && r.value().exit.status == 0;
}

// The base name of the named pipes through which fiu-ctrl reaches the
// server's libfiu: in the test's scratch folder, not libfiu's fixed one.
std::string controlPipes() { return test::scratchDir() + "/fiu-ctrl"; }

// Sets the malloc failure point of the server's libfiu; false when fiu-ctrl
// fails.
bool setMallocFaults(pid_t server, const std::string& command) {
  auto r = test::runToEnd(
      "/usr/bin/env", {"fiu-ctrl", "-f", controlPipes(), "-c", command, std::to_string(server)});
  return r && r.value().exit.exited && r.value().exit.status == 0;
}

// `clients` threads run `each` exchanges with kSecret; returns how many got
// `token`.
int runExchanges(int clients, int each, const std::string& token) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        Conn c;
        if (c.connected() && c.exchange(kSecret) == token) ++good;
      }
    });
  for (std::thread& t : threads) t.join();
  return good.load();
}

TEST(Faults, RandomAllocationFailuresEndConnectionsNeverTheServerOrItsSecret) {
#ifdef VARDOK_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded malloc";
#endif
  if (std::string(VARDOK_SERVER_BIN).empty()) GTEST_SKIP() << "no server built";
  if (!onPath("fiu-run") || !onPath("fiu-ctrl"))
    GTEST_SKIP() << "fiu-run or fiu-ctrl missing (Debian fiu-utils; scripts/deps.sh)";
  const std::string why = test::isolateSocketPath();
  if (!why.empty()) GTEST_SKIP() << why;
  ::unlink("/tmp/vardok-test.sock");
  ServerOptions options;
  options.command = {"fiu-run", "-x", "-f", controlPipes()};
  ServerProcess server(options);
  ASSERT_TRUE(server.waitUntilListening()) << server.err();
  Conn first;
  const std::string token = first.exchange(kSecret);
  ASSERT_EQ(token.size(), 33u) << token;

  int failed = 0;
  for (const char* probability : {"0.01", "0.05"}) {
    SCOPED_TRACE(probability);
    ASSERT_TRUE(setMallocFaults(server.pid(), std::string("enable_random name=libc/mm/malloc,") +
                                                  "probability=" + probability));
    const int good = runExchanges(4, 50, token);
    failed += 200 - good;
    std::printf("  malloc failing at %s: %d of 200 exchanges completed, server %s\n", probability,
                good, server.running() ? "running" : "ENDED");
    ASSERT_TRUE(server.running()) << server.err().substr(0, 4000);
  }
  ASSERT_TRUE(setMallocFaults(server.pid(), "disable name=libc/mm/malloc"));
  const int closed = countOf(server.err(), "connection closed: out of memory");
  const int paused = countOf(server.err(), "accept: out of memory");
  std::printf("  %d connections closed for want of memory, %d accept pauses for it\n", closed,
              paused);
  // Every connection makes dozens of allocations: at these odds some of
  // them fail, or the injection did not reach the server's malloc.
  EXPECT_GT(failed, 0) << "no exchange failed";
  EXPECT_GT(closed + paused, 0) << "the server never ran out of memory";

  EXPECT_EQ(runExchanges(2, 10, token), 20) << "the stored secret gives the same token";
  Conn wrong;
  EXPECT_EQ(wrong.exchange(kSecret + "x"), "!authentication failed");
  ASSERT_TRUE(server.running());
  const std::string out = server.out(), err = server.err();
  for (const std::string& leak : {kSecret, token.substr(0, 32)}) {
    EXPECT_EQ(out.find(leak), std::string::npos) << "secret or token on standard output";
    EXPECT_EQ(err.find(leak), std::string::npos) << "secret or token on standard error";
  }
}

}  // namespace
}  // namespace vardok
