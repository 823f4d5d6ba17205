// Our codec and programs against 9P2000 implementations that we did not
// write: tshark's 9P dissector reads what our codec and programs put on the
// wire, diod's tools talk to our server, and our client meets diod's
// server.  A missing tool fails the test in CI and skips it elsewhere.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.h"
#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "server/listener.h"
#include "tests/support/child_process.h"
#include "tests/support/isolation.h"
#include "tests/support/sample_messages.h"
#include "tests/support/tcp_capture.h"

namespace vardok {
namespace {

using test::ChildProcess;

constexpr const char* kSockPath = "/tmp/vardok-test.sock";
constexpr int kWaitMs = 20000;  // only keeps a broken case from hanging

// The installed tool of that name, or empty.
std::string findTool(const std::string& name) {
  std::string dirs = "/usr/bin:/usr/sbin:/bin:/sbin";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the tests changes PATH
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    std::string candidate = dir;
    candidate += "/";
    candidate += name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// CI installs the tools (scripts/deps.sh), so there a missing one is a
// failure; elsewhere the test is skipped.
void missingTool(const std::string& name) {
  const char* ci = std::getenv("CI");  // NOLINT(concurrency-mt-unsafe): read, never changed
  if (ci != nullptr && std::string_view(ci) == "true")
    FAIL() << name << " is not installed; scripts/deps.sh installs it";
  GTEST_SKIP() << name << " is not installed; scripts/deps.sh installs it";
}

Bytes encoded(const Message& m) {
  Result<Bytes, CodecError> r = encodeMessage(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : Bytes{};
}

// Writes `bytes` to a new file of the test process's scratch folder; its
// path, or an empty string.
std::string writeTemp(const std::string& name, const Bytes& bytes) {
  const std::string path = test::scratchDir() + "/" + name + ".pcap";
  const std::string failure = test::writeNewFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(failure, "");
  return failure.empty() ? path : "";
}

// tshark's reading of a capture: for each packet that holds 9P, the 9P
// fields it shows, in order, as (name, shown value).
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string unescapeXml(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t end = s.find(';', i);
    if (end == std::string::npos) return out + s.substr(i);
    const std::string entity = s.substr(i + 1, end - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (entity.starts_with("#x"))
      out += static_cast<char>(std::stoi(entity.substr(2), nullptr, 16));
    else if (entity.starts_with("#"))
      out += static_cast<char>(std::stoi(entity.substr(1)));
    i = end;
  }
  return out;
}

std::vector<Fields> parsePdml(const std::string& pdml) {
  std::vector<Fields> packets;
  static const std::regex field("<field name=\"(9p\\.[^\"]*)\"[^>]*? show=\"([^\"]*)\"");
  std::size_t at = 0;
  for (std::size_t start; (start = pdml.find("<packet>", at)) != std::string::npos;) {
    const std::size_t end = pdml.find("</packet>", start);
    const std::string packet = pdml.substr(start, end - start);
    Fields fields;
    for (auto it = std::sregex_iterator(packet.begin(), packet.end(), field);
         it != std::sregex_iterator(); ++it)
      fields.emplace_back((*it)[1].str(), unescapeXml((*it)[2].str()));
    if (!fields.empty()) packets.push_back(std::move(fields));
    at = end;
  }
  return packets;
}

struct Reading {
  std::vector<Fields> packets;
  std::string failure;  // empty when tshark read the file
};

Reading readWithTshark(const std::string& tshark, const std::string& capture) {
  Result<test::Finished, std::string> run =
      test::runToEnd(tshark, {"-n", "-r", capture, "-d", "tcp.port==564,9p", "-T", "pdml"});
  if (!run) return {{}, run.error()};
  if (!run.value().exit.exited || run.value().exit.status != 0)
    return {{}, "tshark failed: " + run.value().err};
  return {parsePdml(run.value().out), ""};
}

// What tshark must show for `m`, sent as the `wire` bytes: the 9P fields
// in wire order, as tshark names and writes them.  tshark shows a text up
// to its first zero byte, followed by its length; the flag bits it shows
// under a qid type, a mode or a permission word are left out, the whole
// value is compared.
class Expected {
 public:
  Fields fields;

  void num(const char* name, std::uint64_t v) { fields.emplace_back(name, std::to_string(v)); }
  void hex8(const char* name, std::uint8_t v) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "0x%02x", v);
    fields.emplace_back(name, text);
  }
  void str(const char* name, const std::string& s) {
    fields.emplace_back(name, s.substr(0, s.find('\0')));
    num("9p.paramsz", s.size());
  }
  void qid(const Qid& q) {
    hex8("9p.qidtype", q.type);
    num("9p.qidvers", q.vers);
    num("9p.qidpath", q.path);
  }
  void time(const char* name, std::uint32_t t) {
    const std::time_t when = t;
    std::tm utc{};
    char text[64];
    ::gmtime_r(&when, &utc);
    (void)std::strftime(text, sizeof text, "%b %e, %Y %H:%M:%S.000000000 UTC", &utc);
    fields.emplace_back(name, text);
  }
  void stat(const Bytes& stat) {
    num("9p.paramsz", stat.size());
    Result<DirEntry, CodecError> d = decodeDirEntry(stat);
    ASSERT_TRUE(d.ok());
    const DirEntry& e = d.value();
    num("9p.sdlen", stat.size() - 2);
    num("9p.stattype", e.type);
    num("9p.dev", e.dev);
    qid(e.qid);
    num("9p.statmode", e.mode.bits);
    time("9p.atime", e.atime);
    time("9p.mtime", e.mtime);
    num("9p.length", e.length);
    str("9p.filename", e.name);
    str("9p.user", e.uid);
    str("9p.group", e.gid);
    str("9p.muid", e.muid);
  }
};

Fields expectedFields(const Message& m, const Bytes& wire) {
  Expected x;
  x.num("9p.msglen", wire.size());
  x.num("9p.msgtype", m.type);
  x.num("9p.tag", m.tag);
  switch (m.type) {
    case Tversion:
    case Rversion: x.num("9p.maxsize", m.msize), x.str("9p.version", m.version); break;
    case Tauth:
      x.num("9p.afid", m.afid), x.str("9p.uname", m.uname), x.str("9p.aname", m.aname);
      break;
    case Rauth: x.qid(m.aqid); break;
    case Tattach:
      x.num("9p.fid", m.fid), x.num("9p.afid", m.afid);
      x.str("9p.uname", m.uname), x.str("9p.aname", m.aname);
      break;
    case Rattach: x.qid(m.qid); break;
    case Rerror: x.str("9p.ename", m.ename); break;
    case Tflush: x.num("9p.oldtag", m.oldtag); break;
    case Twalk:
      x.num("9p.fid", m.fid), x.num("9p.newfid", m.newfid), x.num("9p.nwalk", m.wname.size());
      for (const std::string& name : m.wname) x.str("9p.wname", name);
      break;
    case Rwalk:
      x.num("9p.nqid", m.wqid.size());
      for (const Qid& q : m.wqid) x.qid(q);
      break;
    case Topen: x.num("9p.fid", m.fid), x.hex8("9p.mode", m.mode); break;
    case Ropen:
    case Rcreate: x.qid(m.qid), x.num("9p.iounit", m.iounit); break;
    case Tcreate:
      x.num("9p.fid", m.fid), x.str("9p.filename", m.name);
      x.num("9p.perm", m.perm.bits), x.hex8("9p.mode", m.mode);
      break;
    case Tread:
      x.num("9p.fid", m.fid), x.num("9p.offset", m.offset), x.num("9p.count", m.count);
      break;
    case Rread: x.num("9p.count", m.data.size()); break;
    case Twrite:
      x.num("9p.fid", m.fid), x.num("9p.offset", m.offset), x.num("9p.count", m.data.size());
      break;
    case Rwrite: x.num("9p.count", m.count); break;
    case Tclunk:
    case Tremove:
    case Tstat: x.num("9p.fid", m.fid); break;
    case Rstat: x.stat(m.stat); break;
    case Twstat: x.num("9p.fid", m.fid), x.stat(m.stat); break;
    default: break;  // an empty body
  }
  return x.fields;
}

// tshark's fields of one packet, less those that Expected leaves out.
Fields comparable(const Fields& shown) {
  static const std::set<std::string> names = {
      "9p.msglen",  "9p.msgtype", "9p.tag",      "9p.maxsize",  "9p.version",  "9p.paramsz",
      "9p.afid",    "9p.uname",   "9p.aname",    "9p.fid",      "9p.qidtype",  "9p.qidvers",
      "9p.qidpath", "9p.ename",   "9p.oldtag",   "9p.newfid",   "9p.nwalk",    "9p.wname",
      "9p.nqid",    "9p.mode",    "9p.iounit",   "9p.filename", "9p.perm",     "9p.offset",
      "9p.count",   "9p.sdlen",   "9p.stattype", "9p.dev",      "9p.statmode", "9p.atime",
      "9p.mtime",   "9p.length",  "9p.user",     "9p.group",    "9p.muid"};
  Fields out;
  for (const auto& f : shown)
    if (names.count(f.first) != 0) out.push_back(f);
  return out;
}

// One message as it went over the wire, and which side sent it.
struct Sent {
  bool fromClient;
  Bytes wire;
};

// Writes `sent` as a capture, one segment per message, has tshark read it,
// and holds every packet that it shows to the message in it.
void expectTsharkReadsAsEncoded(const std::string& tshark, const std::vector<Sent>& sent,
                                const std::string& name) {
  test::TcpCapture cap(564);
  for (const Sent& s : sent) cap.segment(s.fromClient, s.wire);
  const std::string path = writeTemp(name, cap.bytes());
  ASSERT_FALSE(path.empty());
  // The times of a directory entry are shown in the local zone.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this test runs no other thread
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  Reading r = readWithTshark(tshark, path);
  ::unlink(path.c_str());
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(r.packets.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Result<Message, CodecError> m = decodeMessage(sent[i].wire);
    ASSERT_TRUE(m.ok());
    SCOPED_TRACE("message " + std::to_string(i) + ", type " + std::to_string(m.value().type));
    const Fields want = expectedFields(m.value(), sent[i].wire);
    const Fields got = comparable(r.packets[i]);
    EXPECT_EQ(got, want);
  }
}

// One message of every type, each sent by the side that sends it in 9P2000.
TEST(Tshark, ReadsOneMessageOfEveryTypeAsEncoded) {
  const std::string tshark = findTool("tshark");
  if (tshark.empty()) return missingTool("tshark");
  // A directory entry whose texts are not empty, dated in this century.
  DirEntry entry{7,          3,    Qid{42, 5, QTAPPEND}, FileMode{0644}, 1700000000,
                 1700000123, 4096, "notes.txt",          "glenda",       "sys",
                 "bootes"};
  Result<Bytes, CodecError> stat = encodeDirEntry(entry);
  ASSERT_TRUE(stat.ok());
  std::vector<Sent> sent;
  for (Message m : test::sampleMessages()) {
    if (m.type == Rstat || m.type == Twstat) m.stat = stat.value();
    sent.push_back({m.type % 2 == 0, encoded(m)});
  }
  ASSERT_EQ(sent.size(), 27u);
  expectTsharkReadsAsEncoded(tshark, sent, "every-type");
}

// Splits a byte stream into the messages in it, by their size fields.
std::vector<Bytes> messagesIn(const Bytes& stream) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::size_t size = static_cast<std::size_t>(stream[at]) | stream[at + 1] << 8 |
                             stream[at + 2] << 16 | static_cast<std::size_t>(stream[at + 3]) << 24;
    if (size < 4 || at + size > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return out;
}

// Listens at the fixed path, takes one connection, and passes its bytes to
// and from the server at `target` until either side closes, keeping each
// message with the side that sent it.
class Relay {
 public:
  explicit Relay(std::string target) : target_(std::move(target)) {
    Result<UniqueFd, std::string> l = listenUnix(kSockPath);
    if (!l) {
      error_ = l.error();
      return;
    }
    listener_ = std::move(l).value();
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& error() const { return error_; }
  // Waits for the connection to end; what went over it, in order.
  std::vector<Sent> finish() {
    if (thread_.joinable()) thread_.join();
    std::vector<Sent> out;
    for (const Sent& chunk : chunks_)
      for (Bytes& m : messagesIn(chunk.wire)) out.push_back({chunk.fromClient, std::move(m)});
    return out;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
  }

  void run() {
    if (!readable(listener_.get())) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Result<UniqueFd> server = client::dial(target_.c_str());
    if (!client.valid() || !server) return;
    const int fds[2] = {client.get(), server.value().get()};
    for (;;) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, kWaitMs) <= 0) return;
      for (int side = 0; side < 2; ++side) {
        if (p[side].revents == 0) continue;
        std::uint8_t buf[65536];
        const ssize_t n = ::read(fds[side], buf, sizeof buf);
        if (n <= 0) return;
        if (!writeAllFd(fds[1 - side], std::span(buf, static_cast<std::size_t>(n)))) return;
        const bool fromClient = side == 0;
        if (chunks_.empty() || chunks_.back().fromClient != fromClient)
          chunks_.push_back({fromClient, {}});
        chunks_.back().wire.insert(chunks_.back().wire.end(), buf, buf + n);
      }
    }
  }

  std::string target_;
  std::string error_;
  UniqueFd listener_;
  std::thread thread_;
  std::vector<Sent> chunks_;
};

// Tests that use the fixed socket path.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
  }

  // Starts our server on the fixed path.
  void startServer() {
    auto started = ChildProcess::start(VARDOK_SERVER_BIN);
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(started).value());
    ASSERT_TRUE(server_->waitForLine("Waiting for connections...")) << server_->err();
  }

  std::optional<ChildProcess> server_;
};

// A whole run of our client against our server, through a relay that
// records it: tshark reads all ten messages as our codec wrote them.
TEST_F(Interop, TsharkReadsAWholeExchangeAsEncoded) {
  const std::string tshark = findTool("tshark");
  if (tshark.empty()) return missingTool("tshark");
  startServer();
  // The server keeps its socket under another name; the relay takes the
  // fixed one, where the client connects.
  // A folder of its own, which the socket is renamed into, with a name
  // nobody can plant: in the scratch folder, or beside the fixed path when
  // the scratch folder lies on another file system, where no rename goes.
  struct Behind {
    std::string dir;
    std::string path;
    Behind() {
      struct stat fixed {};
      struct stat scratch {};
      if (::stat("/tmp", &fixed) == 0 && ::stat(test::scratchDir().c_str(), &scratch) == 0 &&
          fixed.st_dev == scratch.st_dev) {
        dir = test::newScratchFolder("relay");
      } else if (std::string d = "/tmp/vardok-relay-XXXXXX"; ::mkdtemp(d.data()) != nullptr) {
        dir = d;
      }
      if (!dir.empty()) path = dir + "/server.sock";
    }
    ~Behind() {
      if (path.empty()) return;
      (void)::unlink(path.c_str());
      (void)::rmdir(dir.c_str());
    }
  } behind;
  ASSERT_NE(behind.path, "") << errnoText(errno);
  ASSERT_EQ(::rename(kSockPath, behind.path.c_str()), 0) << errnoText(errno);
  Relay relay(behind.path);
  ASSERT_EQ(relay.error(), "");
  Result<test::Finished, std::string> run = test::runToEnd(VARDOK_CLIENT_BIN, {"new"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run.value().exit.status, 0) << run.value().err;
  const std::vector<Sent> sent = relay.finish();
  std::vector<int> types;
  types.reserve(sent.size());
  for (const Sent& s : sent) types.push_back(s.wire.size() > 4 ? s.wire[4] : 0);
  EXPECT_EQ(types, (std::vector<int>{Tversion, Rversion, Tauth, Rauth, Twrite, Rwrite, Tread, Rread,
                                     Tattach, Rattach}));
  expectTsharkReadsAsEncoded(tshark, sent, "exchange");
}

// diod's tools offer "9P2000.L": our server answers "9P2000", prints both
// lines, and, once each tool has given up, serves our client whole.
TEST_F(Interop, DiodToolsMeetOurServerAndItGoesOnServing) {
  const std::string tools[] = {"diodls", "diodcat"};
  std::vector<std::string> paths;
  for (const std::string& tool : tools) {
    paths.push_back(findTool(tool));
    if (paths.back().empty()) return missingTool(tool);
  }
  startServer();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Result<test::Finished, std::string> run =
        test::runToEnd(path, {"-s", kSockPath, "-t", "10", "file"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run.value().exit.exited) << "ended by signal " << run.value().exit.signal;
    EXPECT_NE(run.value().exit.status, 0)
        << "a 9P2000 server cannot serve it: " << run.value().out << run.value().err;
  }
  Result<test::Finished, std::string> ours = test::runToEnd(VARDOK_CLIENT_BIN, {"new"});
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours.value().exit.status, 0) << ours.value().out << ours.value().err;

  ASSERT_TRUE(server_->waitForLine("✓ Client attached successfully")) << server_->out();
  const std::vector<std::string> lines = server_->outLines();
  const std::vector<std::string> foreign = {
      "New connection from @",
      "← Tversion tag 65535 msize 65536 version '9P2000.L'",
      "→ Rversion tag 65535 msize 65536 version '9P2000'",
  };
  ASSERT_GE(lines.size(), 2 + 2 * foreign.size() + 1);
  for (std::size_t tool = 0; tool < 2; ++tool)
    for (std::size_t i = 0; i < foreign.size(); ++i)
      EXPECT_EQ(lines[2 + tool * foreign.size() + i], foreign[i]) << server_->out();
  EXPECT_EQ(lines[2 + 2 * foreign.size()], "New connection from @");
  EXPECT_EQ(test::withoutPeerLines(test::afterStartLine(server_->err())), "")
      << "the tools close between messages";
}

// diod serves the fixed path and answers our version request with a reply
// type that 9P2000 does not have: the client reports the undecodable reply
// and ends with status 1.
TEST_F(Interop, OurClientMeetsDiodAndReportsItsReply) {
  const std::string diod = findTool("diod");
  if (diod.empty()) return missingTool("diod");
  const std::string exportDir = test::newScratchFolder("diod");
  ASSERT_NE(exportDir, "") << errnoText(errno);
  auto started = ChildProcess::start(
      diod, {"--foreground", "--no-auth", "--no-userdb", "--allsquash", "--export", exportDir,
             "--listen", kSockPath, "--logdest", "stderr"});
  ASSERT_TRUE(started) << started.error();
  ChildProcess server = std::move(started).value();
  // A connection that diod accepts is the sign that it listens.
  ASSERT_TRUE(server.waitUntil([](const ChildProcess&) { return client::dial(kSockPath).ok(); },
                               std::chrono::milliseconds(kWaitMs)))
      << server.err();

  Result<test::Finished, std::string> run = test::runToEnd(VARDOK_CLIENT_BIN, {"s3cret"});
  ASSERT_TRUE(run) << run.error();
  // A diod that ended after the first connection (as some users' diod
  // does) has nothing of ours to show: its end is the reason to skip.
  if (run.value().err.find("Connection refused") != std::string::npos) {
    if (std::optional<ChildProcess::Exit> ended = server.wait(std::chrono::seconds(2)))
      GTEST_SKIP() << "diod stopped listening after its first connection ("
                   << (ended->exited ? "status " + std::to_string(ended->status)
                                     : "signal " + std::to_string(ended->signal))
                   << "): " << server.err();
  }
  EXPECT_TRUE(run.value().exit.exited);
  EXPECT_EQ(run.value().exit.status, 1);
  EXPECT_EQ(run.value().out, "Connected to server\n");
  static const std::regex undecodable(
      "bad fcall at  \\[\\d+/\\d+\\]0x[0-9a-f]+\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d malformed Fcall\n");
  EXPECT_TRUE(std::regex_match(run.value().err, undecodable)) << run.value().err;
  ::rmdir(exportDir.c_str());
}

}  // namespace
}  // namespace vardok
