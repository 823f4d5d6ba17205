// The parts of the process bounds in process, without sockets: the size
// and cgroup parsing of the memory budget, a MessageReader that charges a
// budget, fid tables of several connections drawing on one budget, and the
// per-user shares and slow-down.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/codec.h"
#include "protocol/stream.h"
#include "server/budget.h"
#include "server/connection.h"
#include "server/peers.h"
#include "server/server.h"
#include "server/service.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/exchange.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

TEST(ByteSize, Parses) {
  struct Case {
    const char* text;
    std::optional<std::size_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"1K", 1024},
      {"128M", std::size_t{128} << 20},
      {"3G", std::size_t{3} << 30},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1T", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {" 1M", std::nullopt},
      {"1M ", std::nullopt},
      {"1m", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^64 bytes
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseByteSize(c.text), c.bytes);
  }
}

// A cgroup tree under a directory of the test's own.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vardok-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text << "\n";
  }
  std::string root_;
};

TEST_F(CgroupTree, SmallestLimitOnTheWayUp) {
  put("/memory.max", "max");  // the unified hierarchy alone
  put("/a/memory.max", "1073741824");
  put("/a/b/memory.max", "max");
  EXPECT_EQ(cgroupMemoryLimit("0::/a/b\n", root_), std::size_t{1} << 30);
  EXPECT_EQ(cgroupMemoryLimit("0::/\n", root_), std::nullopt);
  // v1 beside the unified one: "no limit" is a number near 2^63.
  put("/memory/memory.limit_in_bytes", "9223372036854771712");
  put("/memory/x/memory.limit_in_bytes", "536870912");
  EXPECT_EQ(cgroupMemoryLimit("4:memory:/\n0::/\n", root_), std::nullopt);
  EXPECT_EQ(cgroupMemoryLimit("4:cpu,memory:/x\n0::/a/b\n", root_), std::size_t{512} << 20);
  EXPECT_EQ(cgroupMemoryLimit("4:cpu:/x\n", root_), std::nullopt);
  EXPECT_EQ(cgroupMemoryLimit("0::/missing\n", root_), std::nullopt);
}

// The task limit (a service's TasksMax) is found the same way, and the
// connection cap leaves room below it for the threads that serve none.
TEST_F(CgroupTree, TaskLimitOnTheWayUp) {
  put("/pids.max", "max");
  put("/a/pids.max", "1024");
  put("/a/b/pids.max", "max");
  put("/a/b/memory.max", "64");
  EXPECT_EQ(cgroupTaskLimit("0::/a/b\n", root_), std::size_t{1024});
  EXPECT_EQ(cgroupTaskLimit("0::/\n", root_), std::nullopt);
  put("/pids/y/pids.max", "100");
  EXPECT_EQ(cgroupTaskLimit("5:pids:/y\n", root_), std::size_t{100});
  EXPECT_EQ(cgroupTaskLimit("5:cpu:/y\n", root_), std::nullopt);
  EXPECT_LT(connectionsForTasks(1024), std::size_t{1024});
  EXPECT_GE(connectionsForTasks(1024), std::size_t{1000});
  EXPECT_EQ(connectionsForTasks(3), std::size_t{1});
}

// A stream of given bytes, handed out in pieces of at most 4 KiB.
class BytesStream final : public Stream {
 public:
  explicit BytesStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override {
    const std::size_t k = std::min({n, std::size_t{4096}, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf);
    pos_ += k;
    return k;
  }
  Status writeAll(std::span<const std::uint8_t>) override { return {}; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

Bytes writeOf(std::size_t dataBytes) {
  Message w = test::request(Twrite, 2);
  w.data.assign(dataBytes, 'x');
  Result<Bytes, CodecError> b = encodeMessage(w);
  EXPECT_TRUE(b.ok());
  return b.ok() ? b.value() : Bytes();
}

// The reader charges a large message's buffer as it grows and its record
// once more, gives the buffer's part back once decoded and the record's on
// release, and refuses what the budget cannot hold.
TEST(ReaderBudget, ChargesLargeMessagesOnly) {
  struct Case {
    const char* name;
    std::size_t data;  // the Twrite's data bytes
    std::size_t limit;
    bool read;
  };
  const std::size_t small = 200, mid = 5000, large = 300000;
  const Case cases[] = {
      {"fits the read-ahead: never charged", small, 0, true},
      {"a buffer of its own, allocated", mid, 2 * (mid + 23), true},
      {"a mapped buffer", large, 2 * (large + 23), true},
      {"no room for the buffer", large, large / 2, false},
      {"room for the buffer, not the record", large, large + large / 2, false},
      {"no room for an allocated buffer", mid, mid / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = writeOf(c.data);
    ProcessBudget budget(c.limit);
    {
      BytesStream s(bytes);
      MessageReader in(s, true, &budget);
      Message m;
      Status st = in.read(m);
      ASSERT_EQ(st.ok(), c.read) << (st.ok() ? "" : st.error().text());
      if (!c.read) {
        EXPECT_TRUE(st.error().isOverBudget());
        EXPECT_EQ(st.error().text(), "memory budget");
        EXPECT_EQ(budget.used(), 0u);
        continue;
      }
      EXPECT_EQ(m.data.size(), c.data);
      const std::size_t charged = bytes.size() > MessageReader::capacity ? bytes.size() : 0;
      EXPECT_EQ(in.recordCharge(), charged);
      EXPECT_EQ(budget.used(), charged);
      in.release(m);
      EXPECT_EQ(in.recordCharge(), 0u);
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(m.data.capacity(), 0u);
      // What is left unreleased goes back with the reader.
      BytesStream again(bytes);
      MessageReader other(again, true, &budget);
      ASSERT_TRUE(other.read(m));
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(ReaderBudget, WithoutABudgetNothingIsRefused) {
  const Bytes bytes = writeOf(300000);
  BytesStream s(bytes);
  Result<Message> m = readMessage(s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m.value().data.size(), 300000u);
}

// The Tauth of a 1,000-byte user name on `afid`: its reply's ename, or ""
// when accepted.
std::string authOf(Connection& c, std::uint32_t afid) {
  Message auth = test::request(Tauth, 1);
  auth.afid = afid;
  auth.uname.assign(1000, 'u');
  Message r = c.answer(auth);
  return r.type == Rauth ? "" : r.ename;
}

// Two connections draw on one budget: past their allowance, what one holds
// the other cannot have, and a clunk or a connection's end gives it back.
TEST(FidBudget, ConnectionsShareTheBudget) {
  Server server([](std::string_view) {}, ServerLimits{std::size_t{64} << 10});
  std::uint32_t first = 0;
  {
    Connection a(server);
    while (authOf(a, first).empty()) ++first;
    EXPECT_EQ(authOf(a, first), "too many fids");
    EXPECT_GT(first, 50u);  // the budget and the allowance, some 1,200 bytes a record
    EXPECT_LT(first, 70u);
    EXPECT_LE(server.budget().used(), server.budget().limit());
    {
      Connection b(server);
      std::uint32_t second = 0;
      while (authOf(b, second).empty()) ++second;
      EXPECT_LE(second, 4u) << "b has only its allowance left";
      Message clunk = test::request(Tclunk, 1);
      clunk.fid = 0;
      EXPECT_EQ(a.answer(clunk).type, Rclunk);
      EXPECT_EQ(authOf(b, second), "") << "a's clunk made room for b";
    }
    EXPECT_EQ(authOf(a, first + 1), "") << "b's end gave its part back";
  }
  EXPECT_EQ(server.budget().used(), 0u);
}

// A message that the budget cannot hold closes its connection with one log
// line; one that it can is answered, and everything is given back.
TEST(ServerBudget, AMessagePastTheBudgetClosesItsConnection) {
  Server server([](std::string_view) {}, ServerLimits{std::size_t{100} << 10});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd peer(fds[0]);
  test::CaptureStderr log;
  std::thread serving([&server, fd = fds[1]] { server.handle(UniqueFd(fd)); });
  FdStream s(peer.get());
  Message w = test::request(Twrite, 2);
  w.fid = 9;  // a plain fid: the bytes are counted and dropped
  w.data.assign(30000, 'x');
  ASSERT_TRUE(writeMessage(s, w));
  Result<Message> r = readMessage(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r.value().count, 30000u) << "buffer and record, 60 KB, fit";
  w.data.assign(80000, 'x');
  ASSERT_TRUE(writeMessage(s, w));
  r = readMessage(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEndOfStream()) << r.error().text();
  serving.join();
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, " connection closed: memory budget\n"), 1) << text;
  EXPECT_EQ(test::countOf(text, "\n"), 1) << text;
  EXPECT_EQ(server.budget().used(), 0u);
}

TEST(PeerShares, HalfTheCapForEveryUserButRoot) {
  Peers peers(10);
  EXPECT_EQ(peers.share(), 5u);
  test::CaptureStderr log;
  std::vector<PeerSlot> held;
  for (int i = 0; i < 5; ++i) {
    std::optional<PeerSlot> s = peers.admit(1000);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(peers.admit(1000));
  EXPECT_FALSE(peers.admit(1000));
  std::optional<PeerSlot> other = peers.admit(1001);
  EXPECT_TRUE(other);
  for (int i = 0; i < 4; ++i) {
    std::optional<PeerSlot> s = peers.admit(0);
    ASSERT_TRUE(s) << "root is bounded by the cap alone";
    held.push_back(std::move(*s));
  }
  EXPECT_EQ(peers.held(), 10u);
  held.front().reset();
  EXPECT_EQ(peers.held(), 9u);
  EXPECT_TRUE(peers.admit(1000)) << "a connection that ended makes room";
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, "uid 1000: share of 5 connections reached, connection closed"), 1)
      << text;
  EXPECT_EQ(test::countOf(text, "\n"), 1) << text;
}

TEST(PeerSlowDown, ThirtyTwoWrongSecretsInAMinute) {
  test::CaptureStderr log;
  PeerUser user(1000);
  PeerUser root(0);
  for (std::size_t i = 0; i + 1 < PeerUser::wrongInAMinute; ++i) {
    user.wrongSecret();
    root.wrongSecret();
  }
  EXPECT_FALSE(user.slowed());
  user.wrongSecret();
  EXPECT_TRUE(user.slowed());
  for (int i = 0; i < 100; ++i) {
    user.wrongSecret();
    root.wrongSecret();
  }
  EXPECT_FALSE(root.slowed()) << "root is never slowed down";
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, "uid 1000: 32 wrong secrets in a minute, slowed down"), 1) << text;
  EXPECT_EQ(test::countOf(text, "\n"), 1) << text;
}

}  // namespace
}  // namespace vardok
