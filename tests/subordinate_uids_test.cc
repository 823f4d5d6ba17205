// Sixteen subordinate uids of one user against the built server (as root,
// on the real socket path in the test's own mount namespace): a user
// "u42" (uid 4242) whose range 420000-485535 a scratch /etc/subuid gives
// it, with /etc/passwd and /etc/group that know it, bind-mounted over the
// host's where only this test sees them.  Its uids come in a user
// namespace of its own, made by unshare through newuidmap, or as
// subordinate uids in the server's own namespace, which the file alone
// tells apart.  Either way they are one user: they hold one share of the
// cap, another user ("v42", uid 4243) holds the next one, and their wrong
// secrets are slowed as one user's.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

using test::ChildProcess;
using test::countOf;

const std::string kSecret = "subordinate-uids-42-secret";
constexpr int kPeers = 16;

// How the sixteen uids come.
enum class Way { userNamespace, serversNamespace };

struct WayCase {
  const char* name;
  Way way;
  friend std::ostream& operator<<(std::ostream& out, const WayCase& c) { return out << c.name; }
};

// A shell command that runs `each` once for each of the sixteen uids
// (1 to 16 in u42's namespace, 420001 to 420016 in the server's), as that
// uid, all at once or one after another.
std::vector<std::string> asEachUid(Way way, const std::string& each, bool together) {
  const std::string first = way == Way::userNamespace ? "1" : "420001";
  const std::string last = way == Way::userNamespace ? "16" : "420016";
  const std::string loop = "for u in $(seq " + first + " " + last +
                           "); do setpriv --reuid $u --regid $u --clear-groups " + each +
                           (together ? " & done; wait" : "; done");
  if (way == Way::serversNamespace) return {"/bin/sh", "-c", loop};
  return {"/usr/bin/setpriv",
          "--reuid=4242",
          "--regid=4242",
          "--clear-groups",
          "/usr/bin/unshare",
          "--map-user=0",
          "--map-group=0",
          "--map-users=420000,1,16",
          "--map-groups=420000,1,16",
          "/bin/sh",
          "-c",
          loop};
}

// The sum of the numbers after `word` in the lines of `out`, and how many
// lines had one.
std::pair<long, int> sumAfter(const std::string& out, const std::string& word) {
  long sum = 0;
  int lines = 0;
  for (const std::string& line : test::completeLines(out)) {
    if (line.rfind(word + " ", 0) != 0) continue;
    sum += std::stol(line.substr(word.size() + 1));
    ++lines;
  }
  return {sum, lines};
}

// The cap of the start line "serving at most N connections (...)".
long capOf(const std::string& log) {
  const std::string lead = "serving at most ";
  const std::size_t at = log.find(lead);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (std::size_t i = at + lead.size(); i < log.size() && log[i] != ' '; ++i)
    if (log[i] != ',') digits += log[i];
  return digits.empty() ? -1 : std::stol(digits);
}

class SubordinateUids : public ::testing::TestWithParam<WayCase> {
 protected:
  void SetUp() override {
    VARDOK_SKIP_UNLESS(
        test::needsOtherUsers("make users and bind-mount their files", {4242, 4243, 420000}));
    VARDOK_SKIP_UNLESS(test::needsUserNamespaces("make peers in namespaces of their own", 4242));
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare", "/usr/bin/newuidmap"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    const std::string why = test::isolateSocketPath();
    if (!why.empty()) GTEST_SKIP() << why;
    VARDOK_SKIP_UNLESS(test::needsPrivateMounts("bind-mount /etc/passwd for itself alone"));
    const std::string dir = test::newScratchFolder("subordinate-uids");
    ASSERT_FALSE(dir.empty());
    const std::string passwd = test::slurp("/etc/passwd") +
                               "u42:x:4242:4242::/nonexistent:/usr/sbin/nologin\n"
                               "v42:x:4243:4243::/nonexistent:/usr/sbin/nologin\n";
    const std::string group = test::slurp("/etc/group") + "u42:x:4242:\nv42:x:4243:\n";
    const std::string ranges = "u42:420000:65536\n";
    for (const auto& [name, text] : {std::pair{"passwd", passwd}, std::pair{"group", group},
                                     std::pair{"subuid", ranges}, std::pair{"subgid", ranges}}) {
      const std::string scratch = dir + "/" + name;
      ASSERT_EQ(test::writeNewFile(scratch, text), "");
      ASSERT_EQ(::chmod(scratch.c_str(), 0644), 0);
      const std::string over = std::string("/etc/") + name;
      ASSERT_EQ(::mount(scratch.c_str(), over.c_str(), nullptr, MS_BIND, nullptr), 0)
          << "bind-mount " << over << ": " << errnoText(errno);
      mounted_.push_back(over);
    }
    peer_ = test::copyForAnotherUser(VARDOK_GREEDY_PEER_BIN);
    // Whether u42 can make its namespace here at all.
    if (GetParam().way == Way::userNamespace) {
      std::vector<std::string> probe = asEachUid(Way::userNamespace, "true", false);
      const std::string program = probe.front();
      probe.erase(probe.begin());
      Result<test::Finished, std::string> ran = test::runToEnd(program, probe);
      ASSERT_TRUE(ran) << ran.error();
      if (!ran.value().exit.exited || ran.value().exit.status != 0)
        GTEST_SKIP() << "u42 cannot make a user namespace with its range: " << ran.value().err;
    }
  }
  void TearDown() override {
    server_.reset();
    for (const std::string& over : mounted_) (void)::umount2(over.c_str(), MNT_DETACH);
  }

  // Runs `command` to its end; its standard output.
  std::string run(std::vector<std::string> command) {
    const std::string program = command.front();
    command.erase(command.begin());
    Result<test::Finished, std::string> ran = test::runToEnd(program, command);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return "";
    EXPECT_TRUE(ran.value().exit.exited && ran.value().exit.status == 0) << ran.value().err;
    return ran.value().out;
  }

  std::unique_ptr<test::ServerProcess> server_;
  std::vector<std::string> mounted_;
  std::string peer_;
};

TEST_P(SubordinateUids, AreOneUser) {
  test::ServerOptions options;
  options.nofile = 64;  // a cap of 56, unless the machine's tasks leave fewer
  options.command = {"/bin/sh", "-c", "umask 000 && exec \"$0\""};
  server_ = std::make_unique<test::ServerProcess>(options);
  ASSERT_TRUE(server_->waitUntilListening()) << server_->err();
  const long cap = capOf(server_->err());
  ASSERT_GT(cap, 8) << server_->err();
  test::Conn root;
  ASSERT_EQ(root.exchange(kSecret).size(), 33u);

  // Two wrong secrets from each: 32 of one user, which slow it down, and
  // no uid near that alone.
  const auto [refused, wrongPeers] = sumAfter(run(asEachUid(GetParam().way, peer_ + " wrong 2",
                                                            /*together=*/false)),
                                              "refused");
  EXPECT_EQ(wrongPeers, kPeers);
  EXPECT_EQ(refused, 2 * kPeers);
  EXPECT_TRUE(server_->waitForErr("uid 4242: 32 wrong secrets in a minute, slowed down"))
      << server_->err();

  // Each takes what it can at once: together they hold the share of one
  // user, and another user finds the next share.
  std::vector<std::string> crowd = asEachUid(GetParam().way, peer_ + " hold", /*together=*/true);
  const std::string program = crowd.front();
  crowd.erase(crowd.begin());
  Result<ChildProcess, std::string> started = ChildProcess::start(program, crowd);
  ASSERT_TRUE(started) << started.error();
  ChildProcess holders = std::move(started).value();
  ASSERT_TRUE(holders.waitUntil([](const ChildProcess& c) {
    return sumAfter(c.out(), "held").second == kPeers;
  })) << holders.out()
      << holders.err();
  const long held = sumAfter(holders.out(), "held").first;
  Result<ChildProcess, std::string> startedOther = ChildProcess::start(
      "/usr/bin/setpriv", {"--reuid=4243", "--regid=4243", "--clear-groups", peer_, "hold"});
  ASSERT_TRUE(startedOther) << startedOther.error();
  ChildProcess other = std::move(startedOther).value();
  ASSERT_TRUE(other.waitUntil([](const ChildProcess& c) {
    return sumAfter(c.out(), "held").second == 1;
  })) << other.out()
      << other.err();
  const long otherHeld = sumAfter(other.out(), "held").first;
  std::printf("  cap %ld: the sixteen uids hold %ld, another user %ld; wrong secrets %ld\n", cap,
              held, otherHeld, refused);
  EXPECT_EQ(held, (cap + 1) / 2) << server_->err();
  EXPECT_EQ(otherHeld, (cap - held + 1) / 2) << server_->err();
  EXPECT_EQ(countOf(server_->err(),
                    "uid 4242: share of " + std::to_string(held) + " connections reached"),
            1)
      << server_->err();
  // The lines of a user's own bounds ("uid N: ...") name u42 and v42
  // alone; the authentication events name each peer's own uid and pid.
  const std::regex userLine(" uid ([0-9]+): ");
  for (const std::string& line : test::completeLines(server_->err())) {
    std::smatch m;
    if (!std::regex_search(line, m, userLine)) continue;
    EXPECT_TRUE(m[1] == "4242" || m[1] == "4243") << "a uid of the range as a user: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SubordinateUids,
                         ::testing::Values(WayCase{"InAUserNamespace", Way::userNamespace},
                                           WayCase{"InTheServersNamespace", Way::serversNamespace}),
                         [](const ::testing::TestParamInfo<WayCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace vardok
