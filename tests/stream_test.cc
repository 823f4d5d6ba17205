// Reading and writing whole messages on a stream: the end-of-stream rules,
// byte-at-a-time delivery, size limits, and writes to a peer that has gone.
#include "protocol/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "protocol/codec.h"
#include "protocol/io.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/sample_messages.h"

namespace vardok {
namespace {

// A stream that delivers scripted bytes in chunks of at most `chunk` bytes,
// then end of stream (or a scripted failure), and counts what was consumed.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(Bytes bytes, std::size_t chunk = 1 << 30)
      : bytes_(std::move(bytes)), chunk_(chunk) {}

  Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override {
    if (pos_ == bytes_.size()) {
      if (failWith_ != 0) return Error::system("read", failWith_);
      return std::size_t{0};
    }
    std::size_t k = std::min({n, chunk_, bytes_.size() - pos_});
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
  void failAtEnd(int errnum) { failWith_ = errnum; }
  const Bytes& written() const { return written_; }
  int writes() const { return writes_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  int failWith_ = 0;
  Bytes written_;
  int writes_ = 0;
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

// Whatever kind the caller names, every byte arrives: a wrong guess of
// socket falls back to write(2), and fdKind tells the two apart.
TEST(WriteAllFd, EveryKindDeliversToPipeAndSocket) {
  struct Case {
    const char* name;
    bool socket;
    FdKind kind;
  };
  const Case cases[] = {
      {"pipe, unknown", false, FdKind::unknown},       {"pipe, other", false, FdKind::other},
      {"pipe, socket (wrong)", false, FdKind::socket}, {"socket, unknown", true, FdKind::unknown},
      {"socket, socket", true, FdKind::socket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    EXPECT_EQ(fdKind(writer.get()), c.socket ? FdKind::socket : FdKind::other);
    ASSERT_TRUE(writeAllFd(writer.get(), std::string_view("line\n"), "write", c.kind).ok());
    char got[8] = {};
    ASSERT_EQ(read(reader.get(), got, sizeof got), 5);
    EXPECT_EQ(std::string_view(got, 5), "line\n");
  }
}

}  // namespace
}  // namespace vardok
