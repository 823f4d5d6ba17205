#include "server/connection_loop.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "protocol/codec.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"
#include "server/admission.h"
#include "server/budget.h"

namespace vardok {
namespace {

// Room for the console lines of every message of the usual exchange (the
// three lines of an attach take 127 bytes) and every reply (the largest
// 44), so that neither grows.  No reply is larger: only a request's line
// grows, and that of a message larger than the read-ahead is charged to
// the budget.
constexpr std::size_t lineRoom = 192;
constexpr std::size_t wireRoom = 64;

// The most that the console line of a message of `size` bytes read into
// `m` can take.  A string shows at most its first transcriptCut bytes,
// each escaped in at most widestEscape, and its length behind them; a stat shows four such
// strings and its numbers; the data at most a short text; every other byte
// (a field's number, a walk name's length) takes at most eight (the
// field's name and its number in decimal).  So no peer makes the server
// hold more for a line than the line can be.
constexpr std::size_t stringLineBytes = transcriptCut * widestEscape + 32;
constexpr std::size_t statLineBytes = 4 * stringLineBytes + 256;

std::size_t lineBound(std::size_t size, const MessageView& m) {
  std::size_t stringBytes = 0;
  std::size_t stringLines = 0;
  const auto add = [&](std::string_view s) {
    stringBytes += s.size();
    stringLines += std::min(s.size(), transcriptCut) * widestEscape + 32;
  };
  for (std::string_view s : {m.version, m.ename, m.uname, m.aname, m.name}) add(s);
  for (std::size_t i = 0; i < m.wname.size(); ++i) add(m.wname[i]);
  const std::size_t statLine = m.stat.empty() ? 0 : std::min(8 * m.stat.size(), statLineBytes);
  const std::size_t rest = size - std::min(size, stringBytes + m.data.size() + m.stat.size());
  return stringLines + statLine + 8 * rest + 512;
}

// Makes room in `line` for the lines of a large message, charged first,
// in storage whose size the peer does not choose within the C library's
// per-thread caches (peerSizedCapacity).
bool roomForLine(std::string& line, BudgetCharge& charge, std::size_t size, const MessageView& m) {
  const std::size_t bound = peerSizedCapacity(lineBound(size, m));
  if (bound <= line.capacity()) return true;
  if (!charge.reserve(bound + 1)) return false;
  line.reserve(bound);
  return true;
}

// Serialises the trims of the heap.  One trim covers the whole heap, so
// threads that end together gain nothing by trimming at once; and when
// another allocator serves malloc (a sanitizer's, or one preloaded by the
// operator), the C library's own heap is set up by its first trim, which
// two threads must not enter together: that crashes the process.
std::mutex trimming;
// A trim asked for since the trimming thread last began one.
std::atomic<bool> trimWanted{false};

// Reads a connection's requests in place (MessageView), so that their
// strings cost no allocation.  One larger than the read-ahead is read into
// a buffer of its own, charged to the budget, and its console lines are
// built in a string of their own, charged as well; both go once it has
// been answered, so that an idle connection holds only its fixed room.
// Those of the usual exchange fit that room and cost the budget nothing.
class RequestReader {
 public:
  RequestReader(Stream& stream, MemoryBudget& budget)
      : in_(stream, true, &budget), lineCharge_(budget) {}

  Status read(MessageView& req) {
    Status got = in_.read(req);
    if (got && large() && !roomForLine(largeLine_, lineCharge_, in_.recordCharge(), req))
      return Error::overBudget();
    return got;
  }

  // The string to build the message's lines in: `usual`, or the large
  // message's own.
  std::string& lineFor(std::string& usual) { return large() ? largeLine_ : usual; }

  // Overwrites what the reader holds of the request last read.
  void wipeLast() noexcept { in_.wipeLast(); }

  // After the reply to `req`: lets a charged message and its line go, and
  // says whether there was one.
  bool letGo(MessageView& req) {
    if (!large()) return false;
    in_.release(req);
    std::string().swap(largeLine_);
    lineCharge_.reset();
    return true;
  }

 private:
  bool large() const { return in_.recordCharge() != 0; }

  MessageReader in_;
  std::string largeLine_;
  BudgetCharge lineCharge_;
};

void logReadFailure(const Error& e) {
  if (e.isOverBudget()) {
    logFixedLine("connection closed: memory budget", LogPriority::refusal);
  } else if (!e.isEndOfStream()) {
    logLine("read: " + e.text());
  }
}

// The console lines of one message, built one after another in one string
// and written out together in one call, before its reply is sent: the
// request's line, the line of what it brought about, and the reply's
// line.  One write a message, not one a line: every write is a wake-up of
// the console's reader, and each waits its turn at a slow console.  What
// must show before the connection waits (for its user's turn, or for the
// log) is written out first.
class MessageLines {
 public:
  MessageLines(const ConsoleSink& console, std::string& line) : console_(console), line_(line) {}

  template <class M>  // a Message or a MessageView
  void message(std::string_view mark, const M& m, DataText data) {
    size_ = messageLine(line_, size_, mark, m, data).size();
  }
  void event(std::string_view text) {
    if (text.empty()) return;
    if (line_.size() < size_ + text.size())
      line_.resize(std::max(size_ + text.size(), 2 * line_.size()));
    std::copy(text.begin(), text.end(), line_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += text.size();
  }
  // Writes out what is built, if anything.
  void flush() {
    if (size_ != 0) console_(std::string_view(line_.data(), size_));
    size_ = 0;
  }

 private:
  const ConsoleSink& console_;
  std::string& line_;
  std::size_t size_ = 0;
};

}  // namespace

// Hands the heap's free pages back to the system: what a connection held
// past its fixed amount was freed into its thread's part of the heap,
// where other threads would not reuse it.  A thread that finds another
// trimming leaves its wish with it and goes on at once, so that a crowd of
// ending connections never queues here.
void trimHeap() {
  trimWanted.store(true, std::memory_order_release);
  for (;;) {
    std::unique_lock<std::mutex> one(trimming, std::try_to_lock);
    if (!one.owns_lock()) return;  // the one that holds it trims once more
    while (trimWanted.exchange(false, std::memory_order_acq_rel)) (void)::malloc_trim(0);
    one.unlock();
    // A wish left between the last look and the unlock has nobody else.
    if (!trimWanted.load(std::memory_order_acquire)) return;
  }
}

bool serveRequests(int conn, std::string_view peer, const ConnectionServices& services,
                   PeerUser& user, const std::string& socketName) {
  bool trimDue = false;
  // While the console is slow, this connection's lines wait their user's
  // turn, behind one line of each other user that waits.
  const ConsoleTurnScope turn(user.consoleTurn);
  // All of these live on the connection thread's stack and are reused for
  // every message, so that a message costs no allocation of its own: the
  // read-ahead, the request and the reply records, the console line and
  // the reply's bytes.  The line and the reply start with room for those
  // of the usual exchange, so that they do not grow in steps, each step
  // leaving a freed piece in this thread's own cache of the heap.
  std::string line;
  line.reserve(lineRoom);
  Bytes wire;
  wire.reserve(wireRoom);
  line.assign("New connection from ").append(peer).append("\n");
  services.console(line);
  Connection c(services, maxFidTableBytes, &user.pace, peerId(conn));
  FdStream stream(conn, socketName);
  RequestReader in(stream, services.budget);
  std::shared_ptr<void> hookKept;  // a test's, kept as long as the connection
  MessageView req;                 // the reader wipes what it views of a secret
  Message resp;
  // Whatever these still hold of a token, on every way out.
  const WipeOnExit wipeReply(resp.data);
  const WipeOnExit wipeWire(wire);
  for (;;) {
    Status got = in.read(req);
    if (!got) {
      logReadFailure(got.error());
      return trimDue;
    }
    const DataText requestData = c.requestText(req);
    MessageLines lines(services.console, in.lineFor(line));
    lines.message("← ", req, requestData);
    if (c.mayWait(req)) lines.flush();  // a slowed secret shows before it waits its turn
    c.answer(req, resp);
    if (requestData == DataText::hidden) in.wipeLast();  // it carried a secret, answered now
    lines.event(eventLine(c.event()));
    if (c.logsDue()) {  // the log shows after the lines of what it follows
      lines.flush();
      if (c.peerLogDue()) c.writePeerLog();
      c.writeLogs();
    }
    const DataText replyData = c.replyText(req);
    lines.message("→ ", resp, replyData);
    lines.flush();
    if (c.peerLogDue()) c.writePeerLog();
    Status sent = writeMessage(stream, resp, wire);
    if (replyData == DataText::hidden) {  // it carried the token
      wipe(resp.data);
      wipe(wire);
    }
    if (!sent) {
      logLine("write: " + sent.error().text());
      return trimDue;
    }
    if (in.letGo(req) || c.wasCharged()) trimDue = true;
    if (services.requestHook != nullptr) services.requestHook(hookKept);
  }
}

}  // namespace vardok
