// One whole connection, as the server serves it: Server::handle runs on
// one end of a socketpair in a thread of its own, and the fuzzer is the
// peer on the other end.  The input is any byte stream, sent in chunks of
// fuzzed sizes, each chunk only once the server has taken in all of the
// one before, so that the same input always reaches the server's reader in
// the same pieces: the read-ahead, messages that arrive split or several
// at once, large messages read into a buffer of their own.  The peer reads
// every reply as it comes; an input may have it stop reading first, so
// that the server's first send fails.
//
// Checked, against the framing rules and the model of fuzz/server_model.h
// worked out on the whole stream: the replies, one for each request that
// decodes, in order; the whole console, every call whole lines, each
// request's line followed by its authentication or attach line and its
// reply's line, the data of secrets and tokens left off, and nothing in a
// line that a terminal acts on; the log: after each message that writes a
// secret the line of its peer's authentication event, and how the
// connection ends (no line at the end of the stream, else "read: " or
// "write: " with the reason, and the codec's diagnostic line for a message
// that does not decode).
//
// Input: one flags byte, eight chunk-size bytes, then the stream.
#include <fcntl.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "fuzz/lockstep.h"
#include "fuzz/server_model.h"
#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/transcript.h"
#include "server/connection.h"
#include "server/server.h"
#include "tests/support/shown_text.h"

using namespace vardok;
using vardok::fuzz::Expected;
using vardok::fuzz::ServerModel;

namespace {

int savedStderr = -1;  // standard error as the run started, for the failure text
int logFile = -1;      // where the server's log lines go during a run
std::string diagnostics;

std::string shown;  // what the connection showed, once it has ended

[[noreturn]] void fail(const std::string& why) {
  const std::string line = "connection: " + why + "\n" + shown;
  (void)::write(savedStderr >= 0 ? savedStderr : 2, line.data(), line.size());
  std::abort();
}

void keepDiagnostic(std::string_view line) noexcept { diagnostics.append(line); }

// Whether `line` is safe on a terminal: valid UTF-8 and none of the
// characters a terminal or a reader acts on (terminalSafe), with one
// newline, its last byte.
bool escaped(std::string_view line) {
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  return vardok::test::terminalSafe(line);
}

std::uint32_t sizeField(std::span<const std::uint8_t> b) {
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The peer's side: sends the stream in its chunks and reads the replies.
class Peer {
 public:
  Peer(int fd, const std::uint8_t* chunks, bool readsReplies)
      : fd_(fd), chunks_(chunks), reads_(readsReplies) {}

  void run(std::span<const std::uint8_t> stream, const std::atomic<bool>& serverDone) {
    if (!reads_ && ::shutdown(fd_, SHUT_RD) != 0) fail("shutdown");
    send(stream, serverDone);
    if (::shutdown(fd_, SHUT_WR) != 0) fail("shutdown");
    while (step(0)) {  // the replies to the end of the server's stream
    }
  }

  const Bytes& replies() const { return replies_; }

 private:
  // Sends the stream piece by piece, until its end or until the server
  // has closed its end.
  void send(std::span<const std::uint8_t> stream, const std::atomic<bool>& serverDone) {
    for (std::size_t at = 0, n = 0; at < stream.size(); ++n) {
      std::span<const std::uint8_t> chunk =
          stream.subspan(at, std::min(stream.size() - at, fuzz::chunkSize(chunks_[n % 8])));
      at += chunk.size();
      while (!chunk.empty()) {
        if (!step(POLLOUT)) return;
        const ssize_t k = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EPIPE) return;
        if (k < 0 && errno != EAGAIN && errno != EINTR) fail("send");
        if (k > 0) chunk = chunk.subspan(static_cast<std::size_t>(k));
      }
      fuzz::waitTaken(fd_, serverDone, [this] { drain(); });
    }
  }

  // Waits until `events` may be done or a reply has come; reads what came.
  // False once the server's end is closed.
  bool step(short events) {
    pollfd p{fd_, static_cast<short>(events | (reads_ ? POLLIN : 0)), 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) fail("poll");
    if ((p.revents & POLLIN) != 0 && !drain()) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0 && (!reads_ || !drain())) return false;
    return events == 0 || (p.revents & events) != 0 || reads_;
  }

  // Reads what has come; false at the end of the server's stream.
  bool drain() {
    if (!reads_) return true;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t k = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (k == 0) return false;
      if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        if (errno == ECONNRESET) return false;
        fail("recv");
      }
      replies_.insert(replies_.end(), buf, buf + k);
    }
  }

  int fd_;
  const std::uint8_t* chunks_;
  bool reads_;
  Bytes replies_;
};

// What the connection must show for `stream`: its console, its replies
// (checked on the way against those that came) and its log.
struct Outcome {
  std::string console = "New connection from @\n";
  std::string log;
  bool diagnostic = false;
};

void appendLine(std::string& out, std::string_view mark, const Message& m, bool hidden) {
  out.append(mark);
  appendMessageText(out, m, hidden ? DataText::hidden : DataText::shown);
  out += '\n';
}

// The next reply in `replies` from `at`, its bytes and its record; fails
// if there is none.
std::span<const std::uint8_t> nextReply(const Bytes& replies, std::size_t& at, const Message& q,
                                        Message& got) {
  const std::span<const std::uint8_t> rest = std::span(replies).subspan(at);
  if (rest.size() < 4 || rest.size() < sizeField(rest)) fail("no reply to " + messageText(q));
  const std::span<const std::uint8_t> bytes = rest.first(sizeField(rest));
  Result<Message, CodecError> r = decodeMessage(bytes);
  if (!r) fail("a reply that does not decode");
  at += bytes.size();
  got = std::move(r).value();
  return bytes;
}

// The log line that follows the console lines of a message with an
// authentication event (its console line), naming the peer, which is this
// process; empty for any other message.
std::string authLog(std::string_view event) {
  const std::string peer =
      "uid " + std::to_string(::getuid()) + " pid " + std::to_string(::getpid());
  if (event.starts_with("✓ Secret established")) return peer + ": secret established";
  if (event.starts_with("✓ Secret verified")) return peer + ": secret verified";
  if (event.starts_with("✗ Secret mismatch")) return peer + ": secret refused";
  return "";
}

Outcome expected(std::span<const std::uint8_t> stream, const Bytes& replies, bool readsReplies) {
  Outcome o;
  ServerModel model(1, maxFidTableBytes);
  std::size_t replyAt = 0;
  for (std::size_t at = 0;;) {
    const std::size_t left = stream.size() - at;
    if (left == 0) break;
    if (left < 4) return o.log += "read: unexpected EOF", o;
    const std::uint32_t n = sizeField(stream.subspan(at));
    if (n < 4) return o.log += "read: invalid length", o;
    if (n > maxMessageSize) return o.log += "read: message too large", o;
    if (left == 4 && n > 4) break;  // the end right after a size field
    if (left < n) return o.log += "read: unexpected EOF", o;
    Result<Message, CodecError> q = decodeMessage(stream.subspan(at, n));
    if (!q) return o.log += "read: malformed Fcall", o.diagnostic = true, o;
    at += n;
    Message got;
    const std::span<const std::uint8_t> bytes = readsReplies
                                                    ? nextReply(replies, replyAt, q.value(), got)
                                                    : std::span<const std::uint8_t>();
    const Expected e = model.expect(0, q.value(), got);
    Result<Bytes, CodecError> want = encodeMessage(e.reply);
    if (readsReplies && (!want || !std::equal(bytes.begin(), bytes.end(), want.value().begin(),
                                              want.value().end())))
      fail(messageText(q.value()) + ": got " + messageText(got) + ", want " + messageText(e.reply));
    appendLine(o.console, "← ", q.value(), e.requestHidden);
    o.console.append(e.event);
    appendLine(o.console, "→ ", e.reply, e.replyHidden);
    o.log += authLog(e.event);
    if (!readsReplies) return o.log += "write: write unix /tmp/vardok-test.sock: Broken pipe", o;
  }
  if (replyAt != replies.size()) fail("bytes after the last reply");
  return o;
}

// The log captured during the run, without the date and time in front of
// each line ("YYYY/MM/DD HH:MM:SS ").
std::string takeLog() {
  std::string all;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t k = ::pread(logFile, buf, sizeof buf, at);
    if (k < 0) fail("pread");
    if (k == 0) break;
    all.append(buf, static_cast<std::size_t>(k));
    at += k;
  }
  if (::ftruncate(logFile, 0) != 0 || ::lseek(logFile, 0, SEEK_SET) != 0) fail("ftruncate");
  std::string out;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    if (end == std::string::npos || end - at < 20) fail("a log line cut short: " + all);
    out.append(all, at + 20, end - at - 20);
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server logs to standard error: it goes to a file during each run,
  // and the sanitizers' reports to the real one.
  savedStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  logFile = ::memfd_create("log", MFD_CLOEXEC);
  if (savedStderr < 0 || logFile < 0) std::abort();
  // The interface takes the descriptor in a pointer's width.
  const auto fd = static_cast<std::intptr_t>(savedStderr);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(fd));  // NOLINT(performance-no-int-to-ptr)
  setDiagnosticSink(keepDiagnostic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const bool readsReplies = (data[0] & 1) == 0;
  const std::span<const std::uint8_t> stream(data + 9, size - 9);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  UniqueFd mine(fds[0]);
  std::vector<std::string> lines;
  Server server([&lines](std::string_view line) { lines.emplace_back(line); });
  diagnostics.clear();
  shown.clear();
  std::atomic<bool> serverDone{false};
  const int stderrBefore = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  if (stderrBefore < 0 || ::dup2(logFile, 2) < 0) fail("dup2");
  std::thread serving([&server, &serverDone, fd = fds[1]] {
    // Handed over as the acceptor would, a peer without an address or a
    // slot: its user's pace is looked up by its uid.
    Accepted conn;
    conn.fd.reset(fd);
    server.handle(std::move(conn));
    serverDone.store(true, std::memory_order_release);
  });
  Peer peer(mine.get(), data + 1, readsReplies);
  peer.run(stream, serverDone);
  serving.join();
  if (::dup2(stderrBefore, 2) < 0 || ::close(stderrBefore) != 0) std::abort();

  std::string console;
  // A call brings whole lines: those of one message come in one.
  for (const std::string& call : lines) {
    if (call.empty() || call.back() != '\n' || call.find("\n\n") != std::string::npos)
      fail("not whole lines: " + call);
    for (std::size_t at = 0; at != call.size();) {
      const std::size_t end = call.find('\n', at) + 1;
      if (!escaped(std::string_view(call).substr(at, end - at)))
        fail("a line not escaped: " + call.substr(at, end - at));
      at = end;
    }
    console += call;
  }
  const std::string log = takeLog();
  shown = "the console:\n" + console + "the log: " + log + "\n";
  const Outcome want = expected(stream, peer.replies(), readsReplies);
  if (console != want.console) fail("console\n" + console + "want\n" + want.console);
  if (log != want.log) fail("log \"" + log + "\", want \"" + want.log + "\"");
  if (want.diagnostic != (diagnostics.rfind("bad fcall at  [", 0) == 0))
    fail("diagnostic \"" + diagnostics + "\"");
  return 0;
}
