// Reading and writing whole messages on a stream: the end-of-stream rules,
// byte-at-a-time delivery, size limits, the read-ahead of a connection's
// reader, and writes to a peer that has gone.
#include "protocol/stream.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include "platform/io.h"
#include "protocol/codec.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/exchange.h"
#include "tests/support/sample_messages.h"

namespace vardok {
namespace {

// A stream that delivers scripted bytes in chunks of at most `chunk` bytes
// (or first in the scripted `arrivals`, as a socket delivers what has
// arrived), then end of stream (or a scripted failure), and counts what was
// consumed and how many reads it took.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(Bytes bytes, std::size_t chunk = 1 << 30)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  ScriptedStream(Bytes bytes, std::deque<std::size_t> arrivals)
      : bytes_(std::move(bytes)), chunk_(1 << 30), arrivals_(std::move(arrivals)) {}

  Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override {
    ++reads_;
    if (pos_ == bytes_.size()) {
      if (failWith_ != 0) return Error::system("read", failWith_);
      return std::size_t{0};
    }
    std::size_t k = std::min({n, chunk_, bytes_.size() - pos_});
    if (!arrivals_.empty()) {
      k = std::min(k, arrivals_.front());
      arrivals_.front() -= k;
      if (arrivals_.front() == 0) arrivals_.pop_front();
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf);
    pos_ += k;
    return k;
  }
  Status writeAll(std::span<const std::uint8_t> buf) override {
    written_.insert(written_.end(), buf.begin(), buf.end());
    ++writes_;
    return {};
  }

  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }
  void failAtEnd(int errnum) { failWith_ = errnum; }
  const Bytes& written() const { return written_; }
  int writes() const { return writes_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  int failWith_ = 0;
  std::deque<std::size_t> arrivals_;
  Bytes written_;
  int writes_ = 0;
  int reads_ = 0;
};

Bytes encoded(const Message& m) {
  Result<Bytes, CodecError> r = encodeMessage(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : Bytes{};
}

Bytes concat(const std::vector<Message>& ms) {
  Bytes all;
  for (const Message& m : ms) {
    Bytes b = encoded(m);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

TEST(Stream, ReadsEveryTypeWholeAndByteByByte) {
  const std::vector<Message> all = test::sampleMessages();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ScriptedStream s(concat(all), chunk);
    for (const Message& want : all) {
      Result<Message> got = readMessage(s);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), want);
    }
    Result<Message> end = readMessage(s);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().isEndOfStream());
    EXPECT_EQ(end.error().text(), "EOF");
  }
}

TEST(Stream, LargeMessageArrivesWhole) {
  Message big;
  big.type = Twrite;
  big.tag = 1;
  big.data.resize(200000);
  for (std::size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<std::uint8_t>(i * 7);
  ScriptedStream s(encoded(big), 4093);
  Result<Message> got = readMessage(s);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), big);
}

// Found by fuzz_read_stream (fuzz/regressions/read_stream-eof-at-growth): a
// large message whose stream ended exactly where the reader's buffer grew
// was reported as the end of the stream instead of "unexpected EOF".
TEST(Stream, LargeMessageEndingAtAnyPointIsUnexpectedEof) {
  Message big;
  big.type = Twrite;
  big.data.resize(70000, 'x');
  const Bytes whole = encoded(big);
  for (std::size_t keep :
       {std::size_t{5}, std::size_t{4096}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
        std::size_t{16384}, std::size_t{32768}, whole.size() - 1}) {
    SCOPED_TRACE("kept " + std::to_string(keep));
    ScriptedStream s(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)), 4096);
    Result<Message> r = readMessage(s);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().isEndOfStream());
    EXPECT_EQ(r.error().text(), "unexpected EOF");
  }
}

// What a stream that stops early, or carries a bad size, gives back, and how
// many bytes the reader took from it.
TEST(Stream, EndOfStreamAndLengthRules) {
  const Bytes rclunk = {7, 0, 0, 0, Rclunk, 5, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    bool endOfStream;
    const char* text;
    std::size_t consumed;
  } cases[] = {
      {"nothing at all", {}, true, "EOF", 0},
      {"two bytes of a size field", {7, 0}, false, "unexpected EOF", 2},
      {"a complete size field only", {7, 0, 0, 0}, true, "EOF", 4},
      {"halfway through a body", {7, 0, 0, 0, Rclunk}, false, "unexpected EOF", 5},
      {"size 0", {0, 0, 0, 0, 9, 9, 9}, false, "invalid length", 4},
      {"size 3", {3, 0, 0, 0, 9, 9, 9}, false, "invalid length", 4},
      {"size 4", {4, 0, 0, 0, 9, 9, 9}, false, "malformed Fcall", 4},
      {"size 6", {6, 0, 0, 0, 100, 0, 9}, false, "malformed Fcall", 6},
      {"16 MiB + 1", {1, 0, 0, 1, 9, 9, 9}, false, "message too large", 4},
      {"0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 9}, false, "message too large", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.bytes, 1);
    test::CaptureStderr err;
    Result<Message> r = readMessage(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().isEndOfStream(), c.endOfStream);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(s.consumed(), c.consumed);
  }
  // After a malformed message the stream stands at the next one.
  Bytes two = {8, 0, 0, 0, Rclunk, 5, 0, 0};
  two.insert(two.end(), rclunk.begin(), rclunk.end());
  ScriptedStream s(two);
  test::CaptureStderr err;
  EXPECT_FALSE(readMessage(s).ok());
  Result<Message> next = readMessage(s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().type, Rclunk);
}

TEST(Stream, ReadFailurePassesThroughUnchanged) {
  ScriptedStream s({7, 0}, 1);
  s.failAtEnd(ECONNRESET);
  Result<Message> r = readMessage(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::system);
  EXPECT_EQ(r.error().text(), Error::system("read", ECONNRESET).text());
}

// The diagnostic's buffer room shows which buffer the reader used: 128
// bytes for a small message, exactly its size for a large one.  A qid is
// one field: a cut one leaves decoding standing at its start.
TEST(Stream, DiagnosticBufferRoom) {
  Bytes small = {9, 0, 0, 0, Terror, 0, 0, 0, 0};
  Bytes large(300, 0);
  large[0] = 0x2C;
  large[1] = 0x01;
  large[4] = Rclunk;                                         // an empty body with 293 surplus bytes
  Bytes rauth5 = {12, 0, 0, 0, Rauth, 1, 0, 8, 0, 0, 0, 0};  // 5 of the 13 qid bytes
  Bytes rwalk4 = {13, 0, 0, 0, Rwalk, 1, 0, 1, 0, 0x80, 0, 0, 0};
  Bytes rattach12 = {19, 0, 0, 0, Rattach, 4, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* numbers;
  } cases[] = {{"9-byte Terror", small, "[2/121]"},
               {"300-byte Rclunk", large, "[293/293]"},
               {"Rauth with 5 qid bytes", rauth5, "[5/121]"},
               {"Rwalk whose qid has 4 bytes", rwalk4, "[4/119]"},
               {"Rattach with 12 qid bytes", rattach12, "[12/121]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.bytes);
    test::CaptureStderr err;
    Result<Message> r = readMessage(s);
    const std::string line = err.text();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "malformed Fcall");
    EXPECT_EQ(line.rfind(std::string("bad fcall at  ") + c.numbers + "0x", 0), 0u) << line;
  }
}

// What one MessageReader makes of a stream: the type of each message it
// hands out, each into the same record, up to and including the text of
// the first failure ("EOF" for the end of the stream).
std::vector<std::string> outcomes(Stream& s) {
  MessageReader in(s);
  Message m;
  std::vector<std::string> got;
  for (;;) {
    test::CaptureStderr err;
    Status st = in.read(m);
    if (!st) {
      got.push_back(st.error().text());
      if (st.error().isEndOfStream() || st.error().text() == "unexpected EOF" ||
          st.error().kind() == Error::Kind::system)
        return got;
      continue;  // the reader stands at the next message
    }
    got.push_back(std::to_string(m.type));
  }
}

// Reads `all` back from `s` through one reader and one reused record, and
// expects the end of the stream after them.
void expectMessages(Stream& s, const std::vector<Message>& all) {
  MessageReader in(s);
  Message got;
  for (const Message& want : all) {
    Status st = in.read(got);
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_EQ(got, want);
  }
  Status end = in.read(got);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().isEndOfStream()) << end.error().text();
}

Message bigWrite(std::size_t n) {
  Message m;
  m.type = Twrite;
  m.tag = 7;
  m.fid = 1;
  m.data.resize(n);
  for (std::size_t i = 0; i < n; ++i) m.data[i] = static_cast<std::uint8_t>(i * 13);
  return m;
}

// Every type, and every type after every other, read into one record: no
// field of an earlier message survives into a later one.
TEST(ReadAhead, ReadsEveryTypeIntoOneRecord) {
  std::vector<Message> all = test::sampleMessages();
  std::vector<Message> reversed(all.rbegin(), all.rend());
  all.insert(all.end(), reversed.begin(), reversed.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ScriptedStream s(concat(all), chunk);
    expectMessages(s, all);
  }
}

// A message that arrived whole costs one read; messages that arrived
// together cost one between them.
TEST(ReadAhead, OneReadPerArrival) {
  const std::vector<Message> five = test::exchangeRequests("0123456789abcdef0123456789abcdef");
  const Bytes wire = concat(five);
  ASSERT_LE(wire.size(), MessageReader::capacity);
  {
    SCOPED_TRACE("all five at once");
    ScriptedStream s(wire);
    expectMessages(s, five);
    EXPECT_EQ(s.reads(), 2) << "one for the five, one for the end";
  }
  {
    SCOPED_TRACE("one at a time");
    std::deque<std::size_t> arrivals;
    for (const Message& m : five) arrivals.push_back(encoded(m).size());
    ScriptedStream s(wire, arrivals);
    expectMessages(s, five);
    EXPECT_EQ(s.reads(), 6);
  }
}

// Bytes split between two arrivals at every point, over messages that
// together run past the read-ahead's room, one of them larger than a
// small message and one larger than the room itself.
TEST(ReadAhead, MessagesSplitAtEveryPoint) {
  std::vector<Message> all = test::exchangeRequests("0123456789abcdef0123456789abcdef");
  const std::vector<Message> again = all;
  all.push_back(bigWrite(200));
  all.insert(all.end(), again.begin(), again.end());
  all.push_back(bigWrite(MessageReader::capacity + 40));
  all.push_back(again.front());
  const Bytes wire = concat(all);
  for (std::size_t split = 1; split < wire.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    ScriptedStream s(wire, std::deque<std::size_t>{split, wire.size() - split});
    expectMessages(s, all);
    if (HasFatalFailure()) return;
  }
}

// Two messages, the second a large one, split into three arrivals at
// every pair of points.
TEST(ReadAhead, TwoMessagesSplitAtEveryPairOfPoints) {
  const std::vector<Message> two = {test::exchangeRequests("secret")[2],
                                    bigWrite(MessageReader::capacity)};
  const Bytes wire = concat(two);
  for (std::size_t a = 1; a < wire.size(); ++a) {
    for (std::size_t b = a + 1; b < wire.size(); ++b) {
      SCOPED_TRACE("split at " + std::to_string(a) + " and " + std::to_string(b));
      ScriptedStream s(wire, std::deque<std::size_t>{a, b - a, wire.size() - b});
      expectMessages(s, two);
      if (HasFatalFailure()) return;
    }
  }
}

// What follows a whole message in the same arrival decides the next read
// exactly as it would on its own: the end-of-stream rules, the length
// rules, and the position after a failure.
TEST(ReadAhead, WhatFollowsABufferedMessage) {
  const Bytes rclunk = {7, 0, 0, 0, Rclunk, 5, 0};
  const std::string c = std::to_string(Rclunk);
  struct Case {
    const char* name;
    Bytes after;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", {}, {c, "EOF"}},
      {"two bytes of a size field", {7, 0}, {c, "unexpected EOF"}},
      {"a complete size field", {7, 0, 0, 0}, {c, "EOF"}},
      {"a size field and one byte", {7, 0, 0, 0, Rclunk}, {c, "unexpected EOF"}},
      {"a large size field", {0x70, 0x11, 1, 0}, {c, "EOF"}},
      {"a large size field and one byte", {0x70, 0x11, 1, 0, Twrite}, {c, "unexpected EOF"}},
      {"size 3, then a message",
       {3, 0, 0, 0, 7, 0, 0, 0, Rclunk, 5, 0},
       {c, "invalid length", c, "EOF"}},
      {"too large, then bytes", {1, 0, 0, 1, 7, 0, 0}, {c, "message too large", "unexpected EOF"}},
      {"a surplus byte, then a message",
       {8, 0, 0, 0, Rclunk, 5, 0, 0, 7, 0, 0, 0, Rclunk, 5, 0},
       {c, "malformed Fcall", c, "EOF"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes bytes = rclunk;
    bytes.insert(bytes.end(), k.after.begin(), k.after.end());
    ScriptedStream whole(bytes);
    EXPECT_EQ(outcomes(whole), k.want);
    ScriptedStream byByte(bytes, 1);
    EXPECT_EQ(outcomes(byByte), k.want);
  }
  ScriptedStream failing(rclunk);
  failing.failAtEnd(ECONNRESET);
  EXPECT_EQ(outcomes(failing),
            (std::vector<std::string>{c, Error::system("read", ECONNRESET).text()}));
}

// A large message whose start arrived with the message before it, and
// which then ends early.
TEST(ReadAhead, LargeMessageAfterBufferedBytesEndingEarly) {
  const Message big = bigWrite(70000);
  Bytes wire = encoded(test::exchangeRequests("secret")[0]);
  const Bytes b = encoded(big);
  wire.insert(wire.end(), b.begin(), b.end());
  for (std::size_t cut : {std::size_t{100}, std::size_t{8192}, wire.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ScriptedStream s(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)), 4096);
    EXPECT_EQ(outcomes(s), (std::vector<std::string>{std::to_string(Tversion), "unexpected EOF"}));
  }
  ScriptedStream s(wire, 4096);
  expectMessages(s, {test::exchangeRequests("secret")[0], big});
}

// The diagnostic's numbers are those of a message read on its own, 128
// bytes of room for a small message and exactly its size for a larger
// one, wherever in the read-ahead the message sits.
TEST(ReadAhead, DiagnosticNumbersDoNotDependOnTheReadAhead) {
  auto surplus = [](std::size_t size) {
    Bytes b(size, 0);
    b[0] = static_cast<std::uint8_t>(size);
    b[1] = static_cast<std::uint8_t>(size >> 8);
    b[4] = Rclunk;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* numbers;
  } cases[] = {
      {"9-byte Terror", {9, 0, 0, 0, Terror, 0, 0, 0, 0}, "[2/121]"},
      {"200-byte Rclunk", surplus(200), "[193/193]"},
      {"300-byte Rclunk", surplus(300), "[293/293]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes bytes = encoded(test::exchangeRequests("secret")[2]);
    bytes.insert(bytes.end(), k.bytes.begin(), k.bytes.end());
    ScriptedStream s(bytes);
    MessageReader in(s);
    Message m;
    ASSERT_TRUE(in.read(m).ok());
    test::CaptureStderr err;
    Status st = in.read(m);
    const std::string line = err.text();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "malformed Fcall");
    EXPECT_EQ(line.rfind(std::string("bad fcall at  ") + k.numbers + "0x", 0), 0u) << line;
    EXPECT_EQ(m, Message{}) << "no partial record";
  }
}

TEST(Stream, WriteMessageIsOneWholeWrite) {
  ScriptedStream s({});
  Message m = test::sampleMessages().front();
  ASSERT_TRUE(writeMessage(s, m).ok());
  EXPECT_EQ(s.writes(), 1);
  EXPECT_EQ(s.written(), encoded(m));

  Message bad;
  bad.type = Terror;
  Status st = writeMessage(s, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "invalid type");
  EXPECT_EQ(s.writes(), 1) << "an encoding failure writes nothing";
}

TEST(FdStream, WriteToClosedPeerFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd mine(sv[0]);
  { UniqueFd peer(sv[1]); }
  FdStream s(mine.get());
  Message m = test::sampleMessages().front();
  Status st = writeMessage(s, m);  // SIGPIPE would end the test process here
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), Error::Kind::system);
}

TEST(FdStream, CarriesMessagesBothWays) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]);
  UniqueFd b(sv[1]);
  Message big;
  big.type = Rread;
  big.tag = 3;
  big.data.assign(1 << 20, 'x');  // more than the socket buffer: partial writes
  std::thread writer([&] {
    FdStream s(a.get());
    EXPECT_TRUE(writeMessage(s, big).ok());
  });
  FdStream s(b.get());
  Result<Message> got = readMessage(s);
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), big);
}

// A signal whose handler does not restart the call makes a blocked read(2)
// or send(2) fail with EINTR; the stream tries again and loses nothing.
std::atomic<int> interruptions{0};
void countInterruption(int /*signal*/) { interruptions.fetch_add(1); }

class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = countInterruption;  // no SA_RESTART
    installed_ = ::sigemptyset(&sa.sa_mask) == 0 && ::sigaction(SIGUSR1, &sa, &old_) == 0;
  }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;
  ~InterruptingSignal() {
    if (installed_) (void)::sigaction(SIGUSR1, &old_, nullptr);
  }
  bool installed() const { return installed_; }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

// Waits until thread `tid` of this process is blocked in system call
// `number`, then interrupts it once; false if it never got there, or
// finished its work (`done`) first.
bool interruptIn(std::thread& t, pid_t tid, long number, const std::atomic<bool>& done) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int i = 0; i < 10000 && !done; ++i) {
    std::ifstream f(path);
    long at = -1;
    if (f >> at && at == number) {
      const int before = interruptions.load();
      if (::pthread_kill(t.native_handle(), SIGUSR1) != 0) return false;
      while (interruptions.load() == before) std::this_thread::yield();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A read interrupted before each piece of a message, by readMessage and by
// a reader that reads ahead, fails with EINTR and is tried again.  A send
// interrupted while the socket is full comes back short; interrupted again
// before it writes anything it fails with EINTR: the rest still goes, once.
// Every message arrives whole and no failure is seen.  Each side ends its
// stream once it is done, so that a fault shows as a failure at once and
// never as a wait.
TEST(FdStream, InterruptedReadsAndWritesGoOn) {
  InterruptingSignal on;
  ASSERT_TRUE(on.installed()) << errnoText(errno);
  const Message m = test::sampleMessages().front();
  const Bytes wire = encodeMessage(m).value();
  for (const bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead ? "MessageReader" : "readMessage");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd sender(sv[0]);
    UniqueFd receiver(sv[1]);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    Message got;
    std::string failure;
    std::thread reader([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      FdStream s(receiver.get());
      if (readAhead) {
        MessageReader in(s);
        if (Status st = in.read(got); !st) failure = st.error().text();
      } else if (Result<Message> r = readMessage(s); r) {
        got = std::move(r).value();
      } else {
        failure = r.error().text();
      }
      done = true;
    });
    while (tid == 0) std::this_thread::yield();
    bool interrupted = true;
    for (const std::size_t cut : {std::size_t{0}, std::size_t{5}}) {
      interrupted = interrupted && interruptIn(reader, tid, SYS_read, done);
      const std::size_t end = cut == 0 ? 5 : wire.size();
      ASSERT_TRUE(writeAllFd(sender.get(), std::span(wire).subspan(cut, end - cut)));
    }
    ::shutdown(sender.get(), SHUT_WR);  // a reader that missed a byte ends, and the test fails
    reader.join();
    EXPECT_TRUE(interrupted) << "the reader was never seen blocked in read(2)";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got, m);
  }
  {
    SCOPED_TRACE("writeMessage");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd sender(sv[0]);
    UniqueFd receiver(sv[1]);
    Message big;
    big.type = Rread;
    big.tag = 3;
    // More than the socket holds, so that the send blocks; no byte like
    // its neighbours, so that bytes sent twice show where they land.
    big.data.resize(1 << 20);
    for (std::size_t i = 0; i < big.data.size(); ++i)
      big.data[i] = static_cast<std::uint8_t>(i % 251);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::string failure;
    std::thread writer([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      FdStream s(sender.get());
      if (Status st = writeMessage(s, big); !st) failure = st.error().text();
      ::shutdown(sender.get(), SHUT_WR);  // a writer that stopped short ends the reader's stream
      done = true;
    });
    while (tid == 0) std::this_thread::yield();
    // Nothing is read yet: the first interruption comes after some bytes
    // went, the second before any of the rest could.
    int interrupted = 0;
    for (int i = 0; i < 2; ++i) interrupted += interruptIn(writer, tid, SYS_sendto, done) ? 1 : 0;
    FdStream s(receiver.get());
    Result<Message> r = readMessage(s);
    receiver.reset();  // what a writer still holds back finds no reader, and it ends
    writer.join();
    EXPECT_EQ(interrupted, 2) << "the writer was not seen blocked in send(2) twice";
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(r) << r.error().text();
    const Bytes& sent = r.value().data;
    const auto differ = std::mismatch(sent.begin(), sent.end(), big.data.begin(), big.data.end());
    EXPECT_TRUE(differ.first == sent.end() && differ.second == big.data.end())
        << "the data differs from byte " << (differ.first - sent.begin()) << " of " << sent.size();
    EXPECT_EQ(r.value().type, big.type);
    EXPECT_EQ(r.value().tag, big.tag);
  }
}

// Pipes and sockets alike get every byte (a descriptor that is no socket
// falls back from send(2) to write(2)), and fdKind tells the two apart.
TEST(WriteAllFd, DeliversToPipeAndSocket) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    EXPECT_EQ(fdKind(writer.get()), socket ? FdKind::socket : FdKind::other);
    ASSERT_TRUE(writeAllFd(writer.get(), std::string_view("line\n")).ok());
    char got[8] = {};
    ASSERT_EQ(read(reader.get(), got, sizeof got), 5);
    EXPECT_EQ(std::string_view(got, 5), "line\n");
  }
}

}  // namespace
}  // namespace vardok
