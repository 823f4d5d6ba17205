// The client against a scripted peer on the real socket path: a listener in
// the test that records every byte that arrives and answers as each case
// says.  Most cases run the client in this process; a few run the built
// program to see its exit status, its streams and its process listing.
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "tests/support/child_process.h"
#include "tests/support/graphic_cases.h"
#include "tests/support/isolation.h"

namespace vardok {
namespace {

using client::sockPath;

// Only keeps a broken case from hanging; no case depends on it.
constexpr int kDeadlineMs = 20000;

Bytes hexBytes(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes le32(std::size_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The five requests as they must look on the wire, written out by hand.
const Bytes kVersionWire = hexBytes("13 00 00 00 64 FF FF 00 20 00 00 06 00 39 50 32 30 30 30");
const Bytes kAuthWire = hexBytes("14 00 00 00 66 01 00 01 00 00 00 05 00 61 67 65 6E 74 00 00");
const Bytes kReadWire =
    hexBytes("17 00 00 00 74 03 00 01 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00");
const Bytes kAttachWire =
    hexBytes("18 00 00 00 68 04 00 02 00 00 00 01 00 00 00 05 00 61 67 65 6E 74 00 00");

Bytes writeWire(std::string_view secret) {
  return cat({le32(23 + secret.size()), hexBytes("76 02 00 01 00 00 00"), Bytes(8, 0),
              le32(secret.size()), Bytes(secret.begin(), secret.end())});
}

// The first `n` requests of a run with `secret`.
Bytes requestsWire(std::string_view secret, std::size_t n = 5) {
  const Bytes all[] = {kVersionWire, kAuthWire, writeWire(secret), kReadWire, kAttachWire};
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), all[i].begin(), all[i].end());
  return out;
}

// What the peer does once a request has arrived: send `bytes`, then close
// the connection when `close` is set.  With `reset` it closes as soon as
// the request has arrived, leaving it unread, which resets the connection.
struct Answer {
  Bytes bytes;
  bool close = false;
  bool reset = false;
};

Answer reply(const Message& m) {
  Result<Bytes, CodecError> wire = encodeMessage(m);
  EXPECT_TRUE(wire.ok());
  return {wire ? wire.value() : Bytes{}, false};
}
Answer replyThenClose(const Message& m) { return {reply(m).bytes, true}; }
Answer raw(std::string_view hex) { return {hexBytes(hex), true}; }
Answer closeNow() { return {{}, true}; }
Answer resetUnread() { return {{}, true, true}; }

Message msg(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}
Message rerror(std::uint16_t tag, std::string ename) {
  Message m = msg(Rerror, tag);
  m.ename = std::move(ename);
  return m;
}
Message rversion() {
  Message m = msg(Rversion, NOTAG);
  m.msize = 8192;
  m.version = "9P2000";
  return m;
}
Message rauth() {
  Message m = msg(Rauth, 1);
  m.aqid = Qid{1, 0, QTAUTH};
  return m;
}
Message rwrite(std::size_t n) {
  Message m = msg(Rwrite, 2);
  m.count = static_cast<std::uint32_t>(n);
  return m;
}
Message rread(std::string_view data) {
  Message m = msg(Rread, 3);
  m.data.assign(data.begin(), data.end());
  return m;
}
Message rattach() {
  Message m = msg(Rattach, 4);
  m.qid = Qid{0, 0, QTDIR};
  return m;
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A server's answers to the five requests when `secret` is accepted.
std::vector<Answer> acceptingScript(std::string_view secret) {
  return {reply(rversion()), reply(rauth()), reply(rwrite(secret.size())),
          reply(rread(kToken + "\n")), reply(rattach())};
}

// The console lines of a run against acceptingScript.
const std::string kConnected = "Connected to server\n";
const std::string kVersionLine = "Version: Rversion tag 65535 msize 8192 version '9P2000'\n";
const std::string kAuthLine = "Auth: Rauth tag 1 qid (0000000000000001 0 A)\n";
std::string writeLine(std::size_t n) {
  return "Write secret: Rwrite tag 2 count " + std::to_string(n) + "\n";
}
const std::string kTokenLines =
    "Read token: Rread tag 3 count 33 \"" + kToken + "\\n\"\nSession token: " + kToken + "\n";
const std::string kAttachLine = "Attach: Rattach tag 4 qid (0000000000000000 0 d)\n";
std::string successLines(std::string_view secret) {
  return "\n\u2713 Successfully authenticated and attached!\nUse this secret to reconnect: " +
         std::string(secret) + "\n";
}

// Waits up to the deadline for `fd` to be readable; false on timeout.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, kDeadlineMs);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

// Appends exactly `n` bytes from `fd` to `into`; false at end of stream,
// on a failure or at the deadline.
bool readInto(int fd, std::size_t n, Bytes& into) {
  while (n > 0) {
    if (!readable(fd)) return false;
    std::uint8_t buf[4096];
    ssize_t got = ::read(fd, buf, std::min(n, sizeof buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.insert(into.end(), buf, buf + got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads one framed request; false when the stream ends first.
bool readRequest(int fd, Bytes& into) {
  std::size_t start = into.size();
  if (!readInto(fd, 4, into)) return false;
  std::uint32_t size = static_cast<std::uint32_t>(into[start]) |
                       static_cast<std::uint32_t>(into[start + 1]) << 8 |
                       static_cast<std::uint32_t>(into[start + 2]) << 16 |
                       static_cast<std::uint32_t>(into[start + 3]) << 24;
  return size >= 4 && readInto(fd, size - 4, into);
}

// A listener on the fixed path that serves one connection by a script of
// answers, one per request, and records everything the client sends until
// it closes the connection.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    ::unlink(sockPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath, sizeof addr.sun_path - 1);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      error_ = std::string("listen: ") + errnoText(errno);
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    ::unlink(sockPath);
  }

  const std::string& error() const { return error_; }

  void serve(std::vector<Answer> script) {
    thread_ = std::thread([this, s = std::move(script)] { run(s); });
  }
  // Blocks until the peer has closed the connection as its script says;
  // false when it has not by the deadline.
  bool waitClosed() {
    return closed_.get_future().wait_for(std::chrono::milliseconds(kDeadlineMs)) ==
           std::future_status::ready;
  }
  // Waits for the connection to end; every byte that arrived on it.
  Bytes received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // True when a connection waits to be accepted.
  bool connectionPending() const {
    pollfd p{listener_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  UniqueFd accept() {
    if (!readable(listener_.get())) return UniqueFd();
    return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  void run(const std::vector<Answer>& script) {
    UniqueFd conn = accept();
    if (!conn.valid()) return;
    for (const Answer& a : script) {
      if (a.reset) {
        (void)readable(conn.get());
        conn.reset();
        closed_.set_value();
        return;
      }
      if (!readRequest(conn.get(), received_)) return;
      if (!a.bytes.empty() && !writeAllFd(conn.get(), a.bytes).ok()) return;
      if (a.close) {
        conn.reset();
        closed_.set_value();
        return;
      }
    }
    while (readInto(conn.get(), 1, received_)) {
    }
  }

  UniqueFd listener_;
  std::string error_;
  std::thread thread_;
  Bytes received_;
  std::promise<void> closed_;
};

struct Outcome {
  int status = -1;
  std::string console;
  std::string log;  // one message per line, without the date prefix
  Bytes sent;
  std::vector<std::string> argvAfter;
};

// Runs the client in this process with `args` against a peer that follows
// `script`.  With `holdAfterVersion` the client does not go past the
// version reply until the peer has closed the connection.
Outcome runAgainst(const std::vector<std::string>& args, std::vector<Answer> script,
                   bool holdAfterVersion = false) {
  ScriptedPeer peer;
  EXPECT_EQ(peer.error(), "");
  peer.serve(std::move(script));
  Outcome o;
  client::Output out{[&](std::string_view line) {
                       o.console += line;
                       if (holdAfterVersion && line.starts_with("Version: ")) {
                         EXPECT_TRUE(peer.waitClosed()) << "the peer did not close";
                       }
                     },
                     [&](std::string_view line) { (o.log += line) += "\n"; }};
  std::vector<std::string> storage{"client"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  o.status = client::run(static_cast<int>(storage.size()), argv.data(), out);
  o.sent = peer.received();
  for (std::string& s : storage) o.argvAfter.push_back(s);
  return o;
}

// The secret that a run printed after "Generated secret: ".
std::string generatedSecret(const std::string& console) {
  std::smatch m;
  static const std::regex line("^Generated secret: ([0-9a-f]{32})\n");
  return std::regex_search(console, m, line) ? m[1].str() : std::string();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(ClientTest, SendsTheFiveRequestsByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> secret;  // none: the client makes one
  };
  const Case cases[] = {
      {"given", {"s3cret"}, "s3cret"},
      {"bytes as they are", {" a b\xff\t\n"}, " a b\xff\t\n"},
      {"only the first argument", {"s3cret", "new", "other"}, "s3cret"},
      {"capital New is a secret", {"New"}, "New"},
      {"new with a blank is a secret", {"new "}, "new "},
      {"generated", {"new"}, std::nullopt},
      {"generated, rest ignored", {"new", "s3cret"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A secret of known length answers with its own count; a made one has 32 bytes.
    std::size_t length = c.secret ? c.secret->size() : 32;
    Outcome o = runAgainst(c.args, acceptingScript(std::string(length, 'x')));
    std::string secret = c.secret ? *c.secret : generatedSecret(o.console);
    ASSERT_FALSE(secret.empty() && !c.secret) << o.console;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.log, "");
    EXPECT_EQ(o.sent, requestsWire(secret));
    std::string want;
    if (!c.secret) want.append("Generated secret: ").append(secret).append("\n");
    want.append(kConnected).append(kVersionLine).append(kAuthLine).append(writeLine(length));
    want.append(kTokenLines).append(kAttachLine).append(successLines(secret));
    EXPECT_EQ(o.console, want);
    if (c.secret) {
      EXPECT_EQ(o.argvAfter[1], std::string(c.args[0].size(), '\0'));
    }
  }
}

// Each case scripts the replies up to where the run must stop or go on.
struct ReplyCase {
  std::string name;
  std::vector<Answer> script;
  int status;
  std::size_t requestsSent;  // how many of the five requests reach the peer
  std::string console;       // the whole standard output
  std::string log;
  bool holdAfterVersion = false;
};

void expectRun(const ReplyCase& c) {
  SCOPED_TRACE(c.name);
  Outcome o = runAgainst({"s3cret"}, c.script, c.holdAfterVersion);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.sent, requestsWire("s3cret", c.requestsSent));
  EXPECT_EQ(o.console, c.console);
  EXPECT_EQ(o.log, c.log);
}

TEST_F(ClientTest, RefusalsAndFailuresStopAtOnce) {
  const std::string toAuth = kConnected + kVersionLine;
  const std::string toWrite = toAuth + kAuthLine;
  const std::string toAttach = toWrite + writeLine(6) + kTokenLines;
  const ReplyCase cases[] = {
      {"auth refused",
       {reply(rversion()), reply(rerror(1, "no auth here"))},
       1,
       2,
       toAuth + "Auth: Rerror tag 1 ename no auth here\n",
       "Tauth failed: no auth here\n"},
      {"secret refused",
       {reply(rversion()), reply(rauth()), reply(rerror(2, "authentication failed"))},
       1,
       3,
       toWrite + "Write secret: Rerror tag 2 ename authentication failed\n",
       "Auth failed: authentication failed\n"},
      {"attach refused",
       {reply(rversion()), reply(rauth()), reply(rwrite(6)), reply(rread(kToken + "\n")),
        reply(rerror(4, "not authenticated"))},
       1,
       5,
       toAttach + "Attach: Rerror tag 4 ename not authenticated\n",
       "Attach failed: not authenticated\n"},
      {"peer closes before the version reply", {closeNow()}, 1, 1, kConnected, "EOF\n"},
      {"peer closes before the token",
       {reply(rversion()), reply(rauth()), reply(rwrite(6)), closeNow()},
       1,
       4,
       toWrite + writeLine(6),
       "EOF\n"},
      {"reply cut short",
       {reply(rversion()), raw("14 00 00 00 67 01")},
       1,
       2,
       toAuth,
       "unexpected EOF\n"},
      {"reply of a refused type",
       {reply(rversion()), raw("07 00 00 00 6A 01 00")},
       1,
       2,
       toAuth,
       "malformed Fcall\n"},
      {"reply size below 4",
       {reply(rversion()), raw("03 00 00 00")},
       1,
       2,
       toAuth,
       "invalid length\n"},
      {"peer gone before the next send",
       {replyThenClose(rversion())},
       1,
       1,
       toAuth,
       "write unix /tmp/vardok-test.sock: Broken pipe\n",
       true},
      {"connection reset before the auth reply",
       {reply(rversion()), resetUnread()},
       1,
       1,
       toAuth,
       "read unix /tmp/vardok-test.sock: Connection reset by peer\n"},
  };
  for (const ReplyCase& c : cases) expectRun(c);
}

TEST_F(ClientTest, OtherRepliesArePassedOver) {
  const std::string tail = kAttachLine + successLines("s3cret");
  Message rclunk = msg(Rclunk, 9);
  const ReplyCase cases[] = {
      {"version refused",
       {reply(rerror(NOTAG, "bad version")), reply(rauth()), reply(rwrite(6)),
        reply(rread(kToken + "\n")), reply(rattach())},
       0,
       5,
       kConnected + "Version: Rerror tag 65535 ename bad version\n" + kAuthLine + writeLine(6) +
           kTokenLines + tail,
       ""},
      {"read refused: the token line stays open",
       {reply(rversion()), reply(rauth()), reply(rwrite(6)), reply(rerror(3, "write secret first")),
        reply(rattach())},
       0,
       5,
       kConnected + kVersionLine + kAuthLine + writeLine(6) +
           "Read token: Rerror tag 3 ename write secret first\nSession token: " + tail,
       ""},
      {"token without a newline",
       {reply(rversion()), reply(rauth()), reply(rwrite(6)), reply(rread("abc")), reply(rattach())},
       0,
       5,
       kConnected + kVersionLine + kAuthLine + writeLine(6) +
           "Read token: Rread tag 3 count 3 \"abc\"\nSession token: abc" + tail,
       ""},
      {"any type but Rerror, any tag",
       {reply(rclunk), reply(rclunk), reply(rclunk), reply(rclunk), reply(rclunk)},
       0,
       5,
       kConnected +
           "Version: Rclunk tag 9\nAuth: Rclunk tag 9\nWrite secret: Rclunk tag 9\n"
           "Read token: Rclunk tag 9\nSession token: Attach: Rclunk tag 9\n" +
           successLines("s3cret"),
       ""},
  };
  for (const ReplyCase& c : cases) expectRun(c);
}

// What a hostile server sends reaches neither the console nor the log raw:
// no control byte but the newlines that end lines, and no forged line.
TEST_F(ClientTest, ServerTextIsEscapedOnTheConsoleAndInTheLog) {
  const std::string forged = "\n\n\u2713 Successfully authenticated and attached!\n";
  const std::string forgedShown = "\\x0a\\x0a\u2713 Successfully authenticated and attached!\\x0a";
  Message badVersion = rversion();
  badVersion.version = "9P\x1b[2J" + forged;
  const std::string toWrite = kConnected + kVersionLine + kAuthLine;
  auto tokenRun = [&](const char* name, const std::string& data, const std::string& lines) {
    return ReplyCase{
        name,
        {reply(rversion()), reply(rauth()), reply(rwrite(6)), reply(rread(data)), reply(rattach())},
        0,
        5,
        toWrite + writeLine(6) + lines + kAttachLine + successLines("s3cret"),
        ""};
  };
  const ReplyCase cases[] = {
      {"version",
       {reply(badVersion), reply(rerror(1, "no"))},
       1,
       2,
       kConnected + "Version: Rversion tag 65535 msize 8192 version '9P\\x1b[2J" + forgedShown +
           "'\nAuth: Rerror tag 1 ename no\n",
       "Tauth failed: no\n"},
      {"auth refused with a forged success",
       {reply(rversion()), reply(rerror(1, "no" + forged))},
       1,
       2,
       kConnected + kVersionLine + "Auth: Rerror tag 1 ename no" + forgedShown + "\n",
       "Tauth failed: no" + forgedShown + "\n"},
      {"secret refused with a window title",
       {reply(rversion()), reply(rauth()), reply(rerror(2, "\x1b]0;title\x07"))},
       1,
       3,
       toWrite + "Write secret: Rerror tag 2 ename \\x1b]0;title\\x07\n",
       "Auth failed: \\x1b]0;title\\x07\n"},
      {"secret refused with a reversal and a typed escape",
       {reply(rversion()), reply(rauth()), reply(rerror(2, "ok \u202egnp.exe \\x1b"))},
       1,
       3,
       toWrite + "Write secret: Rerror tag 2 ename ok \\xe2\\x80\\xaegnp.exe \\x5cx1b\n",
       "Auth failed: ok \\xe2\\x80\\xaegnp.exe \\x5cx1b\n"},
      {"attach refused with CR, NUL, DEL and C1",
       {reply(rversion()), reply(rauth()), reply(rwrite(6)), reply(rread(kToken + "\n")),
        reply(rerror(4, std::string("a\rb\0\x7f\xc2\x9b", 7)))},
       1,
       5,
       toWrite + writeLine(6) + kTokenLines +
           "Attach: Rerror tag 4 ename a\\x0db\\x00\\x7f\\xc2\\x9b\n",
       "Attach failed: a\\x0db\\x00\\x7f\\xc2\\x9b\n"},
      {"secret refused with a code point of every general category, first half",
       {reply(rversion()), reply(rauth()), reply(rerror(2, test::graphicRun(0).raw))},
       1,
       3,
       toWrite + "Write secret: Rerror tag 2 ename " + test::graphicRun(0).shown + "\n",
       "Auth failed: " + test::graphicRun(0).shown + "\n"},
      {"secret refused with a code point of every general category, second half",
       {reply(rversion()), reply(rauth()), reply(rerror(2, test::graphicRun(1).raw))},
       1,
       3,
       toWrite + "Write secret: Rerror tag 2 ename " + test::graphicRun(1).shown + "\n",
       "Auth failed: " + test::graphicRun(1).shown + "\n"},
      tokenRun("token with a last newline", "\x01\xfe\n",
               "Read token: Rread tag 3 count 3 01fe0a\nSession token: \\x01\\xfe\n"),
      tokenRun("token with two newlines", "a\nb\n",
               "Read token: Rread tag 3 count 4 \"a\\nb\\n\"\nSession token: a\\x0ab\n"),
      tokenRun("token of an escape sequence", "\x1b[2J",
               "Read token: Rread tag 3 count 4 1b5b324a\nSession token: \\x1b[2J"),
  };
  for (const ReplyCase& c : cases) expectRun(c);
  // Runs of marks and spaces, and the form of a cut, in a refusal.
  for (const test::ContextCase& t : test::contextCases()) {
    expectRun({std::string("secret refused: ") + t.name,
               {reply(rversion()), reply(rauth()), reply(rerror(2, t.raw))},
               1,
               3,
               toWrite + "Write secret: Rerror tag 2 ename " + t.shown + "\n",
               "Auth failed: " + t.shown + "\n"});
  }
  // The same in the quoted version of a reply: a quote of its own cannot
  // end it.
  for (const test::ContextCase& t : test::contextCases()) {
    Message version = rversion();
    version.version = t.raw;
    expectRun({std::string("version: ") + t.name,
               {reply(version), reply(rerror(1, "no"))},
               1,
               2,
               kConnected + "Version: Rversion tag 65535 msize 8192 version '" +
                   test::shownIn(test::FieldKind::quoted, t.shown) +
                   "'\nAuth: Rerror tag 1 ename no\n",
               "Tauth failed: no\n"});
  }
}

// A reply's strings past 256 bytes show their first 256 bytes and their
// length on the console, so a server cannot make a line of any length.
// The refusal in the log keeps the whole text.
TEST_F(ClientTest, LongServerStringsAreCutOnTheConsole) {
  Message longVersion = rversion();
  longVersion.version = "9P2000" + std::string(65000, '\x1b');
  std::string versionShown = "9P2000";
  for (int i = 0; i < 250; ++i) versionShown += "\\x1b";
  const std::string ename(60000, 'e');
  const ReplyCase cases[] = {
      {"long version",
       {reply(longVersion), reply(rerror(1, "no"))},
       1,
       2,
       kConnected + "Version: Rversion tag 65535 msize 8192 version '" + versionShown +
           "...(65006 bytes)'\nAuth: Rerror tag 1 ename no\n",
       "Tauth failed: no\n"},
      {"long ename",
       {reply(rversion()), reply(rerror(1, ename))},
       1,
       2,
       kConnected + kVersionLine + "Auth: Rerror tag 1 ename " + std::string(256, 'e') +
           "...(60000 bytes)\n",
       "Tauth failed: " + ename + "\n"},
  };
  for (const ReplyCase& c : cases) expectRun(c);
}

TEST_F(ClientTest, DialFailureIsLoggedAfterTheGeneratedSecret) {
  struct Case {
    const char* name;
    bool staleSocketFile;  // a socket file that nobody listens on
    const char* log;
  };
  const Case cases[] = {
      {"no socket file", false, "dial: connect /tmp/vardok-test.sock: No such file or directory\n"},
      {"nobody listening", true, "dial: connect /tmp/vardok-test.sock: Connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd closedListener;
    ::unlink(sockPath);
    if (c.staleSocketFile) {
      // Bound but never listening: the file exists and refuses connections.
      closedListener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sockPath, sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(closedListener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    for (const char* arg : {"s3cret", "new"}) {
      SCOPED_TRACE(arg);
      std::string console, log;
      client::Output out{[&](std::string_view l) { console += l; },
                         [&](std::string_view l) { (log += l) += "\n"; }};
      std::string argStorage = arg;
      char prog[] = "client";
      char* argv[] = {prog, argStorage.data(), nullptr};
      EXPECT_EQ(client::run(2, argv, out), 1);
      EXPECT_EQ(log, c.log);
      if (std::string_view(arg) == "new") {
        EXPECT_EQ(console, "Generated secret: " + generatedSecret(console) + "\n");
        EXPECT_NE(generatedSecret(console), "");
      } else {
        EXPECT_EQ(console, "");
      }
    }
    ::unlink(sockPath);
  }
}

// No argument gives the usage; an empty secret, which a server would take
// for none, is refused with a log line.  Neither connects.
TEST_F(ClientTest, UsageAndAnEmptySecretStopBeforeConnecting) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string console;
    std::string log;
  } cases[] = {
      {"no argument",
       {},
       "Usage: client <secret>\n       client new      (generate new secret)\n",
       ""},
      {"an empty argument", {""}, "", "no secret: the argument is empty"},
      {"an empty argument after --", {"--", ""}, "", "no secret: the argument is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    ASSERT_EQ(peer.error(), "");
    std::string console, log;
    client::Output out{[&](std::string_view l) { console += l; },
                       [&](std::string_view l) { log += l; }};
    std::vector<std::string> storage{"client"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(client::run(static_cast<int>(storage.size()), argv.data(), out), 1);
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(log, c.log);
    EXPECT_FALSE(peer.connectionPending());
  }
}

// The built program: exit statuses, both streams, and its process listing.
class ClientProgramTest : public ClientTest {};

const std::regex kLogLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");

std::string logMessage(const std::string& err) {
  std::smatch m;
  return std::regex_match(err, m, kLogLine) ? m[1].str() : "<not one log line: " + err + ">";
}

TEST_F(ClientProgramTest, UsageAndDialFailureEndWithStatusOne) {
  ::unlink(sockPath);
  auto usage = test::runToEnd(VARDOK_CLIENT_BIN);
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_TRUE(usage.value().exit.exited);
  EXPECT_EQ(usage.value().exit.status, 1);
  EXPECT_EQ(usage.value().out,
            "Usage: client <secret>\n       client new      (generate new secret)\n");
  EXPECT_EQ(usage.value().err, "");

  auto empty = test::runToEnd(VARDOK_CLIENT_BIN, {""});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty.value().exit.exited);
  EXPECT_EQ(empty.value().exit.status, 1);
  EXPECT_EQ(empty.value().out, "");
  EXPECT_EQ(logMessage(empty.value().err), "no secret: the argument is empty");

  auto dial = test::runToEnd(VARDOK_CLIENT_BIN, {"new"});
  ASSERT_TRUE(dial) << dial.error();
  EXPECT_TRUE(dial.value().exit.exited);
  EXPECT_EQ(dial.value().exit.status, 1);
  EXPECT_NE(generatedSecret(dial.value().out), "");
  EXPECT_EQ(logMessage(dial.value().err),
            "dial: connect /tmp/vardok-test.sock: No such file or directory");
}

std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(ClientProgramTest, SecretLeavesTheProcessListingBeforeConnecting) {
  const std::string secret = "hunter2-correct-horse";
  ScriptedPeer peer;
  ASSERT_EQ(peer.error(), "");
  auto started = test::ChildProcess::start(VARDOK_CLIENT_BIN, {secret, "second"});
  ASSERT_TRUE(started) << started.error();
  test::ChildProcess child = std::move(started).value();
  UniqueFd conn = peer.accept();
  ASSERT_TRUE(conn.valid());
  Bytes got;
  // The version request has arrived: the client is now waiting for its reply.
  ASSERT_TRUE(readRequest(conn.get(), got));
  EXPECT_EQ(got, kVersionWire);
  const std::string listing = cmdline(child.pid());
  EXPECT_EQ(listing.find(secret), std::string::npos);
  EXPECT_EQ(listing, std::string(VARDOK_CLIENT_BIN) + '\0' + std::string(secret.size() + 1, '\0') +
                         "second" + '\0');
  conn.reset();
  std::optional<test::ChildProcess::Exit> exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(child.out(), kConnected);
  EXPECT_EQ(logMessage(child.err()), "EOF");
}

// The kernel takes an argument of at most MAX_ARG_STRLEN bytes, its
// terminating NUL counted: 32 pages, so 131,071 bytes of text on pages of
// 4 KiB.  A secret on standard input may be as long, and no longer.
constexpr std::size_t longestArgument = 131071;

// What readSecretLine makes of `input`, read from a file of its own: the
// secret, or the failure's text.
struct ReadSecret {
  bool ok;
  std::string text;
};
ReadSecret secretFrom(const std::string& input) {
  const UniqueFd fd(::memfd_create("input", 0));
  if (fd.get() < 0) return {false, "memfd_create: " + errnoText(errno)};
  if (Status wrote = writeAllFd(fd.get(), input); !wrote) return {false, wrote.error().text()};
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return {false, "lseek: " + errnoText(errno)};
  std::string secret;
  if (Result<void, std::string> got = client::readSecretLine(fd.get(), secret); !got)
    return {false, got.error()};
  return {true, secret};
}

TEST(SecretFromInput, AsLongAsTheLongestArgumentAndNoLonger) {
  const std::string longest(longestArgument, 'a');
  const ReadSecret refused{false, "read standard input: the secret's line is longer than " +
                                      std::to_string(longestArgument) + " bytes"};
  struct Case {
    const char* name;
    std::string input;
    ReadSecret want;
  } cases[] = {
      {"the longest line", longest + "\n", {true, longest}},
      {"the longest, unended", longest, {true, longest}},
      {"the longest, then more lines", longest + "\nbbbb\n", {true, longest}},
      {"one byte more", longest + "a\n", refused},
      {"one byte more, unended", longest + "a", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadSecret got = secretFrom(c.input);
    EXPECT_EQ(got.ok, c.want.ok) << got.text.substr(0, 200);
    EXPECT_TRUE(got.text == c.want.text)
        << got.text.size() << " bytes: " << got.text.substr(0, 200);
  }
}

// The figure above is the kernel's own: an argument of that many bytes
// starts a program, one byte more does not.
TEST(SecretFromInput, TheLongestArgumentIsTheKernels) {
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "pages other than 4 KiB";
  const auto spawned = [](std::size_t size) {
    std::string arg(size, 'a');
    char prog[] = "/bin/true";
    char* argv[] = {prog, arg.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, prog, nullptr, nullptr, argv, envp);
    int status = 0;
    if (err == 0) ::waitpid(pid, &status, 0);
    return err;
  };
  EXPECT_EQ(spawned(longestArgument), 0);
  EXPECT_EQ(spawned(longestArgument + 1), E2BIG);
}

}  // namespace
}  // namespace vardok
