// The server's request table and per-connection loop, in process: each
// connection is accepted as the acceptor accepts it (support/accepted_pair.h)
// and served by Server::handle on a thread, driven from the client's end
// with the codec as a client would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/secret.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "protocol/stream.h"
#include "server/connection.h"
#include "server/server.h"
#include "tests/support/accepted_pair.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/exchange.h"
#include "tests/support/failing_new.h"
#include "tests/support/graphic_cases.h"
#include "tests/support/isolation.h"
#include "tests/support/shown_text.h"

namespace vardok {
namespace {

const std::string kEstablished = "✓ Secret established (first connection)\n";
const std::string kVerified = "✓ Secret verified (reconnection)\n";
const std::string kMismatch = "✗ Secret mismatch!\n";
const std::string kAttached = "✓ Client attached successfully\n";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Console lines of one Server, collected from all its connection threads.
// A call holds one or more whole lines: those of one message come in one.
// With a peer watched, each call is also checked against the peer's end as
// it comes: a peer that reads every reply before it sends its next request
// has nothing to read while the lines of a message are written, unless
// they were written after its reply had been sent.
class Recorder {
 public:
  ConsoleSink sink() {
    return [this](std::string_view lines) {
      const bool late = replyWaitsAt(watched_.load());
      std::lock_guard<std::mutex> lock(mu_);
      writes_.emplace_back(lines);
      if (late) late_.emplace_back(lines);
      while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        if (end == std::string_view::npos) {
          ADD_FAILURE() << "a console call that ends inside a line: " << lines;
          lines_.emplace_back(lines);
          return;
        }
        lines_.emplace_back(lines.substr(0, end + 1));
        lines.remove_prefix(end + 1);
      }
    };
  }
  // What each call brought, as it came.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Checks every call from here on against `peerFd`, the client's end.
  void watch(int peerFd) { watched_.store(peerFd); }
  // What the calls brought while a reply waited at the watched peer.
  std::vector<std::string> linesAfterTheReply() {
    std::lock_guard<std::mutex> lock(mu_);
    return late_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  static bool replyWaitsAt(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  std::atomic<int> watched_{-1};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> writes_;
  std::vector<std::string> late_;
};

// A client end of one connection that `server` serves on its own thread.
// Closing the client end ends the serving loop, which is then joined.
class Peer {
 public:
  explicit Peer(Server& server) {
    test::AcceptedPair pair = test::acceptedPair(server.admission());
    fd_ = std::move(pair.client);
    // A server that stops answering (or reading) fails the test after the
    // deadline instead of holding it for ever.
    const timeval deadline{static_cast<time_t>(kReplyDeadline.count()), 0};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline) != 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) != 0)
      std::abort();
    thread_ = std::thread(
        [&server, conn = std::move(pair.server)]() mutable { server.handle(std::move(conn)); });
  }
  ~Peer() { close(); }

  // After a reply that did not come, the connection's state is unknown:
  // later calls fail at once rather than wait out the deadline again.
  Message call(const Message& req) {
    if (failed_) {
      ADD_FAILURE() << "the connection failed before";
      return Message{};
    }
    FdStream s(fd_.get());
    Status sent = writeMessage(s, req);
    if (!sent) ADD_FAILURE() << "send: " << sent.error().text();
    return receive();
  }
  Message receive() {
    FdStream s(fd_.get());
    Result<Message> r = readMessage(s);
    if (!r) {
      failed_ = true;
      ADD_FAILURE() << "reply: " << r.error().text();
      return Message{};
    }
    return std::move(r).value();
  }
  int fd() const { return fd_.get(); }
  void sendRaw(const Bytes& b) { ASSERT_TRUE(writeAllFd(fd_.get(), b)); }
  void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }
  // True when the server closed the connection without a further reply.
  bool closedByServer() {
    FdStream s(fd_.get());
    Result<Message> r = readMessage(s);
    return !r && r.error().isEndOfStream();
  }
  void close() {
    fd_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::chrono::seconds kReplyDeadline{10};
  UniqueFd fd_;
  std::thread thread_;
  bool failed_ = false;
};

Message tversion(std::uint16_t tag, std::uint32_t msize, std::string version = "9P2000") {
  Message m;
  m.type = Tversion;
  m.tag = tag;
  m.msize = msize;
  m.version = std::move(version);
  return m;
}
Message tauth(std::uint32_t afid, std::string uname = "agent") {
  Message m;
  m.type = Tauth;
  m.tag = 1;
  m.afid = afid;
  m.uname = std::move(uname);
  return m;
}
Message twrite(std::uint32_t fid, std::string_view data) {
  Message m;
  m.type = Twrite;
  m.tag = 2;
  m.fid = fid;
  m.data = bytesOf(data);
  return m;
}
Message tread(std::uint32_t fid, std::uint64_t offset = 0, std::uint32_t count = 1024) {
  Message m;
  m.type = Tread;
  m.tag = 3;
  m.fid = fid;
  m.offset = offset;
  m.count = count;
  return m;
}
Message tattach(std::uint32_t fid, std::uint32_t afid, std::string uname = "agent") {
  Message m;
  m.type = Tattach;
  m.tag = 4;
  m.fid = fid;
  m.afid = afid;
  m.uname = std::move(uname);
  return m;
}
Message tclunk(std::uint32_t fid) {
  Message m;
  m.type = Tclunk;
  m.tag = 5;
  m.fid = fid;
  return m;
}

void expectError(const Message& r, std::uint16_t tag, const std::string& ename) {
  EXPECT_EQ(r.type, Rerror);
  EXPECT_EQ(r.tag, tag);
  EXPECT_EQ(r.ename, ename);
}

void expectRootAttach(const Message& r) {
  EXPECT_EQ(r.type, Rattach);
  EXPECT_EQ(r.tag, 4);
  EXPECT_EQ(r.qid, (Qid{0, 0, QTDIR}));
}

class ServerTest : public ::testing::Test {
 protected:
  // Opens `afid` and writes `secret` on it; returns the write's reply.
  Message authenticate(Peer& p, std::uint32_t afid, std::string_view secret) {
    EXPECT_EQ(p.call(tauth(afid)).type, Rauth);
    return p.call(twrite(afid, secret));
  }
  std::string tokenLine(Peer& p, std::uint32_t afid) {
    Message r = p.call(tread(afid));
    EXPECT_EQ(r.type, Rread) << r.ename;
    return textOf(r.data);
  }

  Recorder console;
  Server server{console.sink()};
};

bool isTokenLine(const std::string& s) {
  if (s.size() != 33 || s.back() != '\n') return false;
  return s.find_first_not_of("0123456789abcdef") == 32;
}

TEST_F(ServerTest, VersionAnswersOwnVersionAndMsizeWithinTheMessageCap) {
  struct Case {
    std::uint16_t tag;
    std::uint32_t msize;
    std::string version;
    std::uint32_t answered;
  } cases[] = {
      {NOTAG, 8192, "9P2000", 8192},
      {7, 0, "9P2000", 0},
      {0, maxMessageSize, "9P2000.u", maxMessageSize},
      {NOTAG, maxMessageSize + 1, "", maxMessageSize},
      {1, 4294967295u, "unknown", maxMessageSize},
  };
  Peer p(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msize);
    Message r = p.call(tversion(c.tag, c.msize, c.version));
    EXPECT_EQ(r.type, Rversion);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.msize, c.answered);
    EXPECT_EQ(r.version, "9P2000");
  }
}

TEST_F(ServerTest, AuthAnswersTheAuthQidOfTheFidNumber) {
  Peer p(server);
  for (std::uint32_t afid : {0u, 1u, 65536u, NOFID}) {
    SCOPED_TRACE(afid);
    Message r = p.call(tauth(afid));
    EXPECT_EQ(r.type, Rauth);
    EXPECT_EQ(r.tag, 1);
    EXPECT_EQ(r.aqid, (Qid{afid, 0, QTAUTH}));
  }
}

TEST_F(ServerTest, FirstWriteEstablishesAndTheSameBytesVerifyWithTheSameToken) {
  std::string first;
  {
    Peer p(server);
    Message w = authenticate(p, 1, "s3cret");
    EXPECT_EQ(w.type, Rwrite);
    EXPECT_EQ(w.tag, 2);
    EXPECT_EQ(w.count, 6u);
    first = tokenLine(p, 1);
    EXPECT_TRUE(isTokenLine(first)) << first;
  }
  EXPECT_EQ(console.count(kEstablished), 1);
  for (int i = 0; i < 2; ++i) {
    Peer p(server);
    EXPECT_EQ(authenticate(p, 9, "s3cret").type, Rwrite);
    EXPECT_EQ(tokenLine(p, 9), first);
  }
  EXPECT_EQ(console.count(kEstablished), 1);
  EXPECT_EQ(console.count(kVerified), 2);
}

TEST_F(ServerTest, AnyDifferenceFromTheStoredSecretMismatches) {
  const std::string secret = "abcdef";
  {
    Peer p(server);
    ASSERT_EQ(authenticate(p, 1, secret).type, Rwrite);
  }
  const std::string cases[] = {
      "abcdef\n",    "abcde", "Abcdef", "abcXef", "abcdeF", "", std::string("abc\0ef", 6),
      "abcdefabcdef"};
  for (const std::string& wrong : cases) {
    SCOPED_TRACE(testing::PrintToString(wrong));
    Peer p(server);
    expectError(authenticate(p, 1, wrong), 2, "authentication failed");
    // The connection goes on, and the fid stays unauthenticated.
    expectError(p.call(tread(1)), 3, "write secret first");
    expectError(p.call(tattach(2, 1)), 4, "not authenticated");
    EXPECT_EQ(authenticate(p, 1, secret).type, Rwrite);
  }
  EXPECT_EQ(console.count(kMismatch), static_cast<int>(std::size(cases)));
  EXPECT_EQ(console.count(kEstablished), 1);
}

TEST_F(ServerTest, MismatchKeepsAnEarlierAuthenticatedFid) {
  Peer p(server);
  ASSERT_EQ(authenticate(p, 1, "right").type, Rwrite);
  const std::string token = tokenLine(p, 1);
  expectError(p.call(twrite(1, "wrong")), 2, "authentication failed");
  EXPECT_EQ(tokenLine(p, 1), token);
  expectRootAttach(p.call(tattach(2, 1)));
}

TEST_F(ServerTest, ZeroBytesWhileEmptyAuthenticateButStoreNoSecret) {
  Peer first(server);
  Message w = authenticate(first, 1, "");
  EXPECT_EQ(w.type, Rwrite);
  EXPECT_EQ(w.count, 0u);
  const std::string zeroToken = tokenLine(first, 1);
  EXPECT_TRUE(isTokenLine(zeroToken));

  // Still empty: any next write establishes again, with a new token.
  Peer second(server);
  EXPECT_EQ(authenticate(second, 1, "later").type, Rwrite);
  const std::string laterToken = tokenLine(second, 1);
  EXPECT_NE(laterToken, zeroToken);
  EXPECT_EQ(console.count(kEstablished), 2);
  EXPECT_EQ(tokenLine(first, 1), zeroToken);

  // Now established: the empty write no longer passes.
  expectError(authenticate(second, 2, ""), 2, "authentication failed");
}

TEST_F(ServerTest, ReadAnswersTheContentFromOffsetAtMostCountBytes) {
  Peer p(server);
  ASSERT_EQ(authenticate(p, 1, "x").type, Rwrite);
  const std::string token = tokenLine(p, 1);
  ASSERT_EQ(p.call(tattach(2, 1)).type, Rattach);
  struct Case {
    std::uint32_t fid;  // 1: the token fid; 2: attached; 7: never used
    std::uint64_t offset;
    std::uint32_t count;
    std::string want;
  } cases[] = {
      {7, 0, 1024, "hello from server\n"},
      {7, 0, 1, "h"},
      {7, 6, 4, "from"},
      {7, 17, 10, "\n"},
      {7, 18, 1024, ""},
      {7, 0, 0, ""},
      {7, 1ull << 63, 1024, ""},
      {2, 0, 1024, "hello from server\n"},
      {NOFID, 0, 18, "hello from server\n"},
      {1, 0, 1024, token},
      {1, 0, 33, token},
      {1, 0, 5, token.substr(0, 5)},
      {1, 30, 1024, token.substr(30)},
      {1, 32, 1, "\n"},
      {1, 33, 1024, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "fid " << c.fid << " offset " << c.offset << " count " << c.count);
    Message r = p.call(tread(c.fid, c.offset, c.count));
    EXPECT_EQ(r.type, Rread);
    EXPECT_EQ(r.tag, 3);
    EXPECT_EQ(textOf(r.data), c.want);
  }
}

TEST_F(ServerTest, ReadOfAnUnwrittenAuthFidIsRefused) {
  Peer p(server);
  ASSERT_EQ(p.call(tauth(1)).type, Rauth);
  expectError(p.call(tread(1)), 3, "write secret first");
}

TEST_F(ServerTest, AttachIsRefusedWithoutAnAuthenticatedAfidOfThisConnectionAndUname) {
  Peer other(server);
  ASSERT_EQ(authenticate(other, 5, "secret").type, Rwrite);
  Peer p(server);
  ASSERT_EQ(p.call(tauth(1)).type, Rauth);  // opened, never written
  ASSERT_EQ(authenticate(p, 3, "secret").type, Rwrite);
  ASSERT_EQ(p.call(tclunk(3)).type, Rclunk);
  ASSERT_EQ(p.call(tauth(4, "agent")).type, Rauth);
  ASSERT_EQ(p.call(twrite(4, "secret")).type, Rwrite);
  struct Case {
    const char* what;
    Message attach;
  } cases[] = {
      {"never opened", tattach(2, 9)},
      {"not authenticated", tattach(2, 1)},
      {"clunked", tattach(2, 3)},
      {"another connection's afid", tattach(2, 5)},
      {"another uname", tattach(2, 4, "intruder")},
      {"empty uname", tattach(2, 4, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectError(p.call(c.attach), 4, "not authenticated");
  }
  EXPECT_EQ(console.count(kAttached), 0);
  expectRootAttach(p.call(tattach(2, 4)));
}

TEST_F(ServerTest, AttachThroughAnAuthenticatedAfidTakesAnyFidAndRepeats) {
  Peer p(server);
  ASSERT_EQ(authenticate(p, 1, "secret").type, Rwrite);
  for (std::uint32_t fid : {2u, 2u, 1u, NOFID}) {
    SCOPED_TRACE(fid);
    expectRootAttach(p.call(tattach(fid, 1)));
  }
  // A later version negotiation resets nothing.
  EXPECT_EQ(p.call(tversion(NOTAG, 8192)).type, Rversion);
  expectRootAttach(p.call(tattach(3, 1)));
  EXPECT_EQ(console.count(kAttached), 5);
}

TEST_F(ServerTest, AuthReplacesAnAuthenticatedAfidWithAFreshOne) {
  Peer p(server);
  ASSERT_EQ(authenticate(p, 1, "secret").type, Rwrite);
  const std::string token = tokenLine(p, 1);
  ASSERT_EQ(p.call(tauth(1)).type, Rauth);
  expectError(p.call(tread(1)), 3, "write secret first");
  expectError(p.call(tattach(2, 1)), 4, "not authenticated");
  ASSERT_EQ(p.call(twrite(1, "secret")).type, Rwrite);
  EXPECT_EQ(tokenLine(p, 1), token);
}

TEST_F(ServerTest, WriteOnAPlainFidCountsTheBytesAndStoresNothing) {
  Peer p(server);
  for (std::uint32_t fid : {7u, 1u}) {
    Message r = p.call(twrite(fid, "not a secret"));
    EXPECT_EQ(r.type, Rwrite);
    EXPECT_EQ(r.count, 12u);
  }
  EXPECT_EQ(console.count(kEstablished), 0);
  ASSERT_EQ(authenticate(p, 1, "real").type, Rwrite);
  EXPECT_EQ(console.count(kEstablished), 1);
}

TEST_F(ServerTest, ClunkRemovesTheNumberFromBothTables) {
  Peer p(server);
  EXPECT_EQ(p.call(tclunk(42)).type, Rclunk);
  ASSERT_EQ(authenticate(p, 1, "secret").type, Rwrite);
  ASSERT_EQ(p.call(tattach(1, 1)).type, Rattach);  // 1 in both tables
  Message r = p.call(tclunk(1));
  EXPECT_EQ(r.type, Rclunk);
  EXPECT_EQ(r.tag, 5);
  expectError(p.call(tattach(2, 1)), 4, "not authenticated");
  EXPECT_EQ(textOf(p.call(tread(1)).data), "hello from server\n");
  EXPECT_EQ(p.call(twrite(1, "other")).type, Rwrite);  // no longer a secret write
}

TEST_F(ServerTest, UnservedTypesAreAnsweredAndTheConnectionGoesOn) {
  Peer p(server);
  for (std::uint8_t type : {Tflush, Twalk, Topen, Tcreate, Tremove, Tstat, Twstat, Rversion, Rerror,
                            Rread, Rclunk, Rwstat}) {
    SCOPED_TRACE(static_cast<int>(type));
    Message m;
    m.type = type;
    m.tag = 9;
    expectError(p.call(m), 9, "unhandled message type " + std::to_string(type));
  }
  EXPECT_EQ(p.call(tversion(NOTAG, 8192)).type, Rversion);
}

TEST_F(ServerTest, UndecodableInputClosesOnlyItsOwnConnection) {
  Peer keeper(server);
  ASSERT_EQ(authenticate(keeper, 1, "secret").type, Rwrite);
  const std::string token = tokenLine(keeper, 1);
  struct Case {
    const char* what;
    Bytes bytes;
    bool thenShutdown;
  } cases[] = {
      {"size below 4", {3, 0, 0, 0}, false},
      {"unknown type", {7, 0, 0, 0, 0, 0, 0}, false},
      {"Terror", {7, 0, 0, 0, Terror, 0, 0}, false},
      {"body too short", {11, 0, 0, 0, Tversion, 1, 0, 0, 32, 0, 0}, false},
      {"ends inside a message", {19, 0, 0, 0, Tversion, 0xFF}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer bad(server);
    bad.sendRaw(c.bytes);
    if (c.thenShutdown) bad.shutdownWrite();
    EXPECT_TRUE(bad.closedByServer());
  }
  EXPECT_EQ(tokenLine(keeper, 1), token);
  Peer later(server);
  EXPECT_EQ(authenticate(later, 1, "secret").type, Rwrite);
  EXPECT_EQ(console.count(kVerified), 1);
}

// A peer that sends its requests all at once, and one that sends a request
// in pieces, are served as one that waits for each reply: in order, every
// request once, the console lines as ever.
TEST_F(ServerTest, RequestsThatArriveTogetherOrInPiecesAreServedInOrder) {
  const std::vector<Message> five = test::exchangeRequests("secret");
  Bytes all;
  for (const Message& m : five) {
    const Bytes b = encodeMessage(m).value();
    all.insert(all.end(), b.begin(), b.end());
  }
  Peer p(server);
  p.sendRaw(all);
  std::vector<std::uint8_t> types;
  for (std::size_t i = 0; i < five.size(); ++i) {
    const Message r = p.receive();
    EXPECT_EQ(r.tag, five[i].tag);
    types.push_back(r.type);
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{Rversion, Rauth, Rwrite, Rread, Rattach}));
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[1], "← Tversion tag 65535 msize 8192 version '9P2000'\n");
  EXPECT_EQ(lines[12], "→ Rattach tag 4 qid (0000000000000000 0 d)\n");

  // The next request arrives a byte at a time, the one after it whole.
  const Bytes clunk = encodeMessage(tclunk(2)).value();
  for (std::uint8_t byte : clunk) p.sendRaw({byte});
  EXPECT_EQ(p.receive().type, Rclunk);
  EXPECT_EQ(p.call(tread(1)).data.size(), 33u);
}

// The peer sends a request and closes before it is served, so the reply's
// send is certain to fail.  Without MSG_NOSIGNAL this would kill the test.
TEST_F(ServerTest, ReplyToAPeerThatHasGoneEndsTheConnectionNotTheProcess) {
  test::AcceptedPair pair = test::acceptedPair(server.admission());
  ASSERT_TRUE(writeAllFd(pair.client.get(), encodeMessage(tversion(NOTAG, 8192)).value()));
  pair.client.reset();
  server.handle(std::move(pair.server));
  EXPECT_EQ(console.count("→ Rversion tag 65535 msize 8192 version '9P2000'\n"), 1);
}

// A failing connection's log line names the socket, the call and the
// reason.  The peer either resets the connection (closes with the reply
// unread) or stops reading before it sends its request.
TEST_F(ServerTest, SocketFailuresNameTheSocketInTheLog) {
  struct Case {
    const char* name;
    bool stopReading;
    const char* line;
  } cases[] = {
      {"connection reset", false,
       "read: read unix /tmp/vardok-test.sock: Connection reset by peer"},
      {"peer stops reading", true, "write: write unix /tmp/vardok-test.sock: Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AcceptedPair pair = test::acceptedPair(server.admission());
    UniqueFd& peer = pair.client;
    if (c.stopReading) {
      ASSERT_EQ(::shutdown(peer.get(), SHUT_RD), 0);
    }
    test::CaptureStderr err;
    std::thread serving(
        [this, conn = std::move(pair.server)]() mutable { server.handle(std::move(conn)); });
    EXPECT_TRUE(writeAllFd(peer.get(), encodeMessage(tversion(NOTAG, 8192)).value()));
    if (!c.stopReading) {
      pollfd p{peer.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, -1), 1);  // the reply is there, and stays unread
      peer.reset();
    }
    serving.join();
    const std::string log = err.text();
    ASSERT_GT(log.size(), 20u) << log;
    EXPECT_EQ(log.substr(20), std::string(c.line) + "\n") << "after the date: " << log;
  }
}

TEST_F(ServerTest, ConsoleLeavesOutSecretAndTokenData) {
  Peer p(server);
  ASSERT_EQ(authenticate(p, 1, "hunter2").type, Rwrite);
  const std::string token = tokenLine(p, 1);
  ASSERT_EQ(p.call(tread(1, 3, 5)).data.size(), 5u);
  ASSERT_EQ(p.call(twrite(1, "guess")).type, Rerror);
  ASSERT_EQ(p.call(twrite(8, "plain")).type, Rwrite);
  const std::vector<std::string> lines = console.lines();
  const std::vector<std::string> want = {
      "New connection from @\n",
      "← Tauth tag 1 afid 1 uname agent aname \n",
      "→ Rauth tag 1 qid (0000000000000001 0 A)\n",
      "← Twrite tag 2 fid 1 offset 0 count 7\n",
      kEstablished,
      "→ Rwrite tag 2 count 7\n",
      "← Tread tag 3 fid 1 offset 0 count 1024\n",
      "→ Rread tag 3 count 33\n",
      "← Tread tag 3 fid 1 offset 3 count 5\n",
      "→ Rread tag 3 count 5\n",
      "← Twrite tag 2 fid 1 offset 0 count 5\n",
      kMismatch,
      "→ Rerror tag 2 ename authentication failed\n",
  };
  ASSERT_GE(lines.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 13), want);
  EXPECT_NE(lines[13].find("plain"), std::string::npos) << lines[13];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find(token.substr(0, 32)), std::string::npos) << line;
    EXPECT_EQ(line.find("guess"), std::string::npos) << line;
  }
}

// The lines of each message go out in one call, in their order: the
// request's, the event's, the reply's.
TEST_F(ServerTest, EachMessagesLinesComeInOneWriteInOrder) {
  const std::string secret(32, 's');
  {
    Peer p(server);
    for (const Message& m : test::exchangeRequests(secret)) (void)p.call(m);
  }
  std::vector<std::string> l =
      test::exchangeConsoleLines(kEstablished.substr(0, kEstablished.size() - 1));
  for (std::string& line : l) line += "\n";
  const std::vector<std::string> want = {
      l[0], l[1] + l[2], l[3] + l[4], l[5] + l[6] + l[7], l[8] + l[9], l[10] + l[11] + l[12]};
  EXPECT_EQ(console.writes(), want);
}

// One connection's fid tables stop at their bound: a Tauth or Tattach past
// it is refused and changes nothing, room comes back as records go or
// shrink, and the connection goes on.
TEST_F(ServerTest, FidTablesStopAtTheirBoundAndTheConnectionGoesOn) {
  Peer p(server);
  ASSERT_EQ(authenticate(p, 0, "secret").type, Rwrite);
  const std::string big(60000, 'u');
  std::uint32_t full = 1;  // the first afid refused
  Message r;
  for (; full < 1000 && (r = p.call(tauth(full, big))).type == Rauth; ++full) {
  }
  expectError(r, 1, "too many fids");
  const std::size_t opened = full - 1;
  EXPECT_LE(opened * big.size(), maxFidTableBytes);
  EXPECT_GT((opened + 1) * (big.size() + 1024), maxFidTableBytes) << "records are counted";
  EXPECT_EQ(textOf(p.call(tread(full)).data), "hello from server\n") << "a refusal records nothing";
  expectError(p.call(tauth(0, big)), 1, "too many fids");
  expectRootAttach(p.call(tattach(1000, 0)));  // the refused Tauth left afid 0 as it was

  ASSERT_EQ(p.call(tauth(1)).type, Rauth);  // replaced by a record with a short name
  EXPECT_EQ(p.call(tauth(full, big)).type, Rauth);
  expectError(p.call(tauth(full + 1, big)), 1, "too many fids");
  ASSERT_EQ(p.call(tclunk(2)).type, Rclunk);
  EXPECT_EQ(p.call(tauth(full + 1, big)).type, Rauth);

  std::uint32_t fid = 1001;  // attached fids fill the little room left
  for (; fid < 100000 && (r = p.call(tattach(fid, 0))).type == Rattach; ++fid) {
  }
  expectError(r, 4, "too many fids");
  ASSERT_EQ(p.call(tclunk(fid - 1)).type, Rclunk);
  expectRootAttach(p.call(tattach(fid, 0)));
  EXPECT_EQ(p.call(tversion(NOTAG, 8192)).type, Rversion);
  EXPECT_EQ(tokenLine(p, 0).size(), 33u);
}

// A fid's copy of the token is wiped before its memory is freed, however
// the fid lets it go: an empty first write again, which gives it a new
// token; a Tauth that takes its number afresh; its clunk; the end of its
// connection.
TEST(ServerMemory, AFidsTokenIsWipedBeforeItsMemoryIsFreed) {
  if (!test::allocationFailures) GTEST_SKIP() << "operator delete is not replaced in this build";
  using LetGo = void (*)(std::unique_ptr<Connection>&);
  const std::pair<const char*, LetGo> cases[] = {
      {"an empty first write again",
       [](std::unique_ptr<Connection>& c) { (void)c->answer(twrite(1, "")); }},
      {"a Tauth of its number", [](std::unique_ptr<Connection>& c) { (void)c->answer(tauth(1)); }},
      {"its clunk", [](std::unique_ptr<Connection>& c) { (void)c->answer(tclunk(1)); }},
      {"its connection's end", [](std::unique_ptr<Connection>& c) { c.reset(); }},
  };
  for (const auto& [what, letGo] : cases) {
    SCOPED_TRACE(what);
    Server server([](std::string_view) {});
    auto conn = std::make_unique<Connection>(server.services());
    ASSERT_EQ(conn->answer(tauth(1)).type, Rauth);
    // Empty while no secret is stored: the fid is authenticated and has a
    // token, and the store stays without a secret.
    ASSERT_EQ(conn->answer(twrite(1, "")).type, Rwrite);
    std::array<char, 32> token{};  // off the heap, so that the watch does not find it
    {
      Message r = conn->answer(tread(1));
      ASSERT_TRUE(isTokenLine(textOf(r.data)));
      std::copy_n(r.data.begin(), token.size(), token.begin());
      wipe(r.data);
    }
    test::watchFreedBlocks(std::string_view(token.data(), token.size()));
    letGo(conn);
    EXPECT_EQ(test::stopWatchingFreedBlocks(), 0u) << "blocks freed with the token in them";
  }
}

// Every allocation that establishing a secret makes, failed in turn: the
// store ends up whole (secret and token, the token handed out alike) or
// untouched, never one without the other.
TEST(ServerMemory, AFailedAllocationLeavesTheSecretStoreWholeOrUntouched) {
  if (!test::allocationFailures) GTEST_SKIP() << "allocations cannot be failed in this build";
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Recorder console;
    Server server(console.sink());
    Connection first(server.services());
    ASSERT_EQ(first.answer(tauth(1)).type, Rauth);
    bool threw = false;
    test::failAllocation(n);
    try {
      (void)first.answer(twrite(1, "secret"));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!test::stopFailing()) break;  // past the last allocation the write makes
    EXPECT_TRUE(threw);
    Connection probe(server.services());
    ASSERT_EQ(probe.answer(tauth(1)).type, Rauth);
    const Message other = probe.answer(twrite(1, "other"));
    if (other.type == Rwrite) {  // nothing was stored: "other" came first
      expectError(first.answer(tread(1)), 3, "write secret first");
      continue;
    }
    expectError(other, 2, "authentication failed");
    ASSERT_EQ(probe.answer(twrite(1, "secret")).type, Rwrite);
    const Message token = probe.answer(tread(1));
    EXPECT_TRUE(isTokenLine(textOf(token.data)));
    const Message mine = first.answer(tread(1));
    if (mine.type == Rread) {  // the fid was authenticated with the store
      EXPECT_EQ(mine.data, token.data);
    }
  }
}

// Texts a hostile peer puts in its strings, and how the console shows them.
struct Hostile {
  const char* name;
  std::string raw;
  std::string shown;
};
const Hostile hostileTexts[] = {
    {"forged line", "X\n" + kAttached, "X\\x0a\u2713 Client attached successfully\\x0a"},
    {"escape sequences", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
    {"carriage return", "ok\r", "ok\\x0d"},
    {"NUL and DEL", std::string("\0\x7f", 2), "\\x00\\x7f"},
    {"C1 control",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b"
     "2J"},
    {"reversal, broken UTF-8, a typed escape", "\u202e\xc0\x8a\\x1b",
     "\\xe2\\x80\\xae\\xc0\\x8a\\x5cx1b"},
    {"every general category, first half", test::graphicRun(0).raw, test::graphicRun(0).shown},
    {"every general category, second half", test::graphicRun(1).raw, test::graphicRun(1).shown},
    {"long, cut", std::string(60000, '\n'),
     [] {
       std::string s;
       for (int i = 0; i < 256; ++i) s += "\\x0a";
       return s + "...(60000 bytes)";
     }()},
};

// A console line is one line, ended by its newline, and safe for a
// terminal before it.
bool oneSafeLine(const std::string& line) {
  return !line.empty() && line.back() == '\n' &&
         test::terminalSafe(std::string_view(line).substr(0, line.size() - 1));
}

Message withStatName(std::uint8_t type, const std::string& name) {
  Message m;
  m.type = type;
  m.tag = 6;
  DirEntry d;
  d.name = name;
  m.stat = encodeDirEntry(d).value();
  return m;
}

// Each field of a request that reaches the console, and the "←" line that
// shows it with the escaped text `e`.
struct ConsoleField {
  const char* name;
  test::FieldKind kind;
  Message (*request)(const std::string&);
  std::string (*line)(const std::string&);
};
const ConsoleField consoleFields[] = {
    {"Tversion version", test::FieldKind::quoted,
     [](const std::string& s) { return tversion(0, 8192, s); },
     [](const std::string& e) { return "← Tversion tag 0 msize 8192 version '" + e + "'\n"; }},
    {"Tauth uname", test::FieldKind::name, [](const std::string& s) { return tauth(1, s); },
     [](const std::string& e) { return "← Tauth tag 1 afid 1 uname " + e + " aname \n"; }},
    {"Tauth aname", test::FieldKind::name,
     [](const std::string& s) {
       Message m = tauth(1);
       m.aname = s;
       return m;
     },
     [](const std::string& e) { return "← Tauth tag 1 afid 1 uname agent aname " + e + "\n"; }},
    {"refused Tattach uname", test::FieldKind::name,
     [](const std::string& s) { return tattach(2, 1, s); },
     [](const std::string& e) { return "← Tattach tag 4 fid 2 afid 1 uname " + e + " aname \n"; }},
    {"Twalk names", test::FieldKind::name,
     [](const std::string& s) {
       Message m;
       m.type = Twalk;
       m.tag = 6;
       m.wname = {s, "b"};
       return m;
     },
     [](const std::string& e) { return "← Twalk tag 6 fid 0 newfid 0 wname [" + e + " b]\n"; }},
    {"Tcreate name", test::FieldKind::name,
     [](const std::string& s) {
       Message m;
       m.type = Tcreate;
       m.tag = 6;
       m.name = s;
       return m;
     },
     [](const std::string& e) {
       return "← Tcreate tag 6 fid 0 name " + e + " perm ----------- mode 0\n";
     }},
    {"Twstat entry name", test::FieldKind::quoted,
     [](const std::string& s) { return withStatName(Twstat, s); },
     [](const std::string& e) {
       return "← Twstat tag 6 fid 0 stat '" + e +
              "' '' '' '' q (0000000000000000 0 ) m 0 at 0 mt 0 l 0 t 0 d 0\n";
     }},
    {"Rerror ename", test::FieldKind::text,
     [](const std::string& s) {
       Message m;
       m.type = Rerror;
       m.tag = 6;
       m.ename = s;
       return m;
     },
     [](const std::string& e) { return "← Rerror tag 6 ename " + e + "\n"; }},
    {"Rversion version", test::FieldKind::quoted,
     [](const std::string& s) {
       Message m = tversion(6, 8192, s);
       m.type = Rversion;
       return m;
     },
     [](const std::string& e) { return "← Rversion tag 6 msize 8192 version '" + e + "'\n"; }},
};

// Each request's line and its reply's are written, in that order, before
// the reply is sent: a reader of the console never learns of a reply after
// the peer has it.
TEST_F(ServerTest, PeerTextReachesTheConsoleEscaped) {
  Peer p(server);
  console.watch(p.fd());
  ASSERT_EQ(p.call(tversion(NOTAG, 8192)).type, Rversion);  // past the connection's first line
  std::vector<Hostile> texts(std::begin(hostileTexts), std::end(hostileTexts));
  for (const test::ContextCase& c : test::contextCases()) texts.push_back({c.name, c.raw, c.shown});
  for (const ConsoleField& f : consoleFields) {
    for (const Hostile& t : texts) {
      SCOPED_TRACE(std::string(f.name) + ", " + t.name);
      const std::size_t before = console.lines().size();
      (void)p.call(f.request(t.raw));
      const std::vector<std::string> lines = console.lines();
      ASSERT_EQ(lines.size(), before + 2);  // the request's line and the reply's
      EXPECT_EQ(lines[before], f.line(test::shownIn(f.kind, t.shown)));
    }
  }
  for (const std::string& line : console.lines()) EXPECT_TRUE(oneSafeLine(line)) << line;
  EXPECT_EQ(console.count(kAttached), 0);
  const std::vector<std::string> late = console.linesAfterTheReply();
  EXPECT_TRUE(late.empty()) << late.size()
                            << " console writes made after their reply was sent, the first: "
                            << late.front();
}

// Two first writes with different secrets, sent at the same moment on two
// connections: the lock makes exactly one of them the first.
TEST(ServerRace, RacingFirstWritesEstablishExactlyOnce) {
  struct Case {
    const char* other;
    const std::string& otherLine;
  } cases[] = {{"beta", kMismatch}, {"alpha", kVerified}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    for (int round = 0; round < 50; ++round) {
      Recorder console;
      Server server(console.sink());
      Peer a(server), b(server);
      ASSERT_EQ(a.call(tauth(1)).type, Rauth);
      ASSERT_EQ(b.call(tauth(1)).type, Rauth);
      std::latch go(2);
      Message ra, rb;
      std::thread ta([&] {
        go.arrive_and_wait();
        ra = a.call(twrite(1, "alpha"));
      });
      std::thread tb([&] {
        go.arrive_and_wait();
        rb = b.call(twrite(1, c.other));
      });
      ta.join();
      tb.join();
      EXPECT_EQ(console.count(kEstablished), 1);
      EXPECT_EQ(console.count(c.otherLine), 1);
      const int accepted = (ra.type == Rwrite) + (rb.type == Rwrite);
      EXPECT_EQ(accepted, c.otherLine == kMismatch ? 1 : 2);
    }
  }
}

// A console that does not take a line (a full pipe, a stopped terminal)
// keeps the connection whose line it is, and no other: while one user's
// mismatch line waits there, another connection's secret is still
// compared, as the store writes nothing under its lock.
TEST(ServerRace, ALineThatWaitsForTheConsoleHoldsNoOtherSecret) {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, letGo = false;
  Server server([&](std::string_view lines) {
    if (lines.find(kMismatch) == std::string_view::npos) return;
    std::unique_lock<std::mutex> hold(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(hold, [&] { return letGo; });
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> hold(mu);
    letGo = true;
    cv.notify_all();
  };
  Peer stuck(server), other(server);
  ASSERT_EQ(other.call(tauth(1)).type, Rauth);
  ASSERT_EQ(other.call(twrite(1, "right")).type, Rwrite);
  ASSERT_EQ(stuck.call(tauth(1)).type, Rauth);
  std::thread wrong(
      [&] { expectError(stuck.call(twrite(1, "wrong")), 2, "authentication failed"); });
  bool seen = false;
  {
    std::unique_lock<std::mutex> hold(mu);
    seen = cv.wait_for(hold, std::chrono::seconds(10), [&] { return waiting; });
  }
  EXPECT_TRUE(seen) << "no mismatch line";
  std::promise<Message> answered;
  std::future<Message> reply = answered.get_future();
  std::thread right([&] { answered.set_value(other.call(twrite(1, "right"))); });
  const bool came = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release();
  right.join();
  wrong.join();
  EXPECT_TRUE(came) << "the other secret waited for the console";
  EXPECT_EQ(reply.get().type, Rwrite);
}

// Connections that end together, each after a message larger than its
// read-ahead, all give the heap back at the same moment.  The C library's
// trim is the one of an allocator that may not serve malloc at all (a
// sanitizer's or a preloaded one serves it instead), and such a trim must
// not be entered by two threads before it has set itself up: this case
// then ends the test's process, in the sanitizer builds most of the time.
TEST(ServerRace, ConnectionsEndingTogetherAfterLargeMessagesLeaveTheProcessWhole) {
  Server server([](std::string_view) {});
  std::vector<std::unique_ptr<Peer>> peers(16);
  for (auto& p : peers) p = std::make_unique<Peer>(server);
  const Message large = twrite(9, std::string(std::size_t{64} << 10, 'x'));
  for (auto& p : peers) EXPECT_EQ(p->call(large).type, Rwrite);
  for (auto& p : peers) p->shutdownWrite();  // every connection sees its end at once
  peers.clear();
  Peer after(server);
  EXPECT_EQ(after.call(large).type, Rwrite) << "the server still serves";
}

// The peer's address text on the console, over real Unix sockets in a
// private folder.
TEST(ServerPeer, ShowsTheBoundNameEscapedOrAnAtSign) {
  const std::string dir = test::newScratchFolder("peer");
  ASSERT_NE(dir, "");
  const std::string clientPath = dir + "/client.sock";
  const std::string hostilePath = dir + "/x\n\u2713 Client attached\x1b[2J";
  struct Case {
    std::string bind;  // empty: bind nothing
    std::string shown;
  } cases[] = {
      {"", "@"},
      {clientPath, clientPath},
      {hostilePath, dir + "/x\\x0a\u2713 Client attached\\x1b[2J"},
      {std::string("\0abstract", 9), "@abstract"},
      {std::string(1, '\0'), "@"},
      {std::string("\0a\rb\0after", 10), "@a\\x0db"},
      {std::string(1, '\0') + "\u202e\xff\\x41", "@\\xe2\\x80\\xae\\xff\\x5cx41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Recorder console;
    Server server(console.sink());
    test::AcceptedPair pair = test::acceptedPair(server.admission(), c.bind);
    ASSERT_TRUE(pair.server.fd.valid());
    EXPECT_EQ(peerText(pair.server.peer), c.shown);
    // Through the console: the peer has gone, so the connection ends after its line.
    pair.client.reset();
    server.handle(std::move(pair.server));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"New connection from " + c.shown + "\n"});
  }
  ::unlink(clientPath.c_str());
  ::unlink(hostilePath.c_str());
  ::rmdir(dir.c_str());
}

TEST(ServerListen, ReplacesALeftoverFileAndReportsAFailedBind) {
  const std::string dir = test::newScratchFolder("listen");
  ASSERT_NE(dir, "");
  const std::string path = dir + "/s.sock";
  ASSERT_EQ(test::writeNewFile(path, ""), "");  // a leftover file that is no socket
  Result<UniqueFd, std::string> l = listenUnix(path);
  ASSERT_TRUE(l) << l.error();
  // A listening socket at the path is a live server's: left as it is, also
  // when its listen queue is full and the probe cannot connect.
  std::vector<UniqueFd> queued;
  for (bool queueFull : {false, true}) {
    SCOPED_TRACE(queueFull ? "its listen queue full" : "a live server");
    if (queueFull) {
      ASSERT_EQ(::listen(l.value().get(), 0), 0);
      for (;;) {
        UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, path.c_str(), path.size());
        if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ASSERT_EQ(errno, EAGAIN) << errnoText(errno);
          break;
        }
        queued.push_back(std::move(c));
      }
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    Result<UniqueFd, std::string> second = listenUnix(path);
    ASSERT_FALSE(second) << "the path was taken from the live server";
    EXPECT_EQ(second.error(), "listen unix " + path +
                                  ": another server is listening at the path; it is left alone");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (!queueFull) {
      UniqueFd probe(::accept4(l.value().get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      EXPECT_TRUE(probe.valid()) << "the probe's connection is in the first listener's queue";
    }
  }

  const std::string missing = dir + "/no/such/dir.sock";
  Result<UniqueFd, std::string> bad = listenUnix(missing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "listen unix " + missing + ": bind: No such file or directory");
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vardok
