// The reader over a real socket: readMessage, and then a MessageReader
// reading ahead, each read through an FdStream from one end of a
// socketpair while a thread sends the stream on the other end in pieces of
// fuzzed sizes (fuzz/lockstep.h: each read gets at most one piece, so
// reads come short wherever the input says).  Before chosen pieces the
// reader, blocked in read(2), is interrupted by a signal whose handler
// does not restart it, so that the read fails with EINTR and must be
// tried again; after a chosen piece the sender closes its end with bytes
// unread, so that the reader's next read fails ("Connection reset by
// peer") where the input says, not only at the end.  Inputs go up to 1 MiB.
//
// Each result of readMessage must be what the framing rules say, computed
// here on the bytes sent: end of stream between messages or right after a
// complete size field, "unexpected EOF" inside one, "invalid length" below
// 4, "message too large" above the cap, else decodeMessage of its bytes.
// The MessageReader, into one reused record, must hand out exactly the
// same results, message by message.
//
// Input: eight piece-size bytes, a byte naming the pieces before which the
// reader is interrupted (bit i: piece n with n % 8 == i), a byte naming the
// piece after which the stream fails (255: it ends cleanly), the stream.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/lockstep.h"
#include "platform/io.h"
#include "protocol/codec.h"
#include "protocol/stream.h"

using namespace vardok;
using vardok::fuzz::chunkSize;

namespace {

constexpr std::size_t header = 10;
constexpr int interruption = SIGURG;  // libFuzzer keeps SIGUSR1 and SIGUSR2

[[noreturn]] void fail(const char* what, std::size_t at, const std::string& got) {
  (void)std::fprintf(stderr, "readMessage at %zu: expected %s, got %s\n", at, what, got.c_str());
  std::abort();
}

void interrupted(int) {}

// Whether thread `tid` of this process is blocked in read(2).
bool inRead(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return (f >> call) && call == SYS_read;
}

struct Plan {
  const std::uint8_t* sizes;
  std::uint8_t interruptions;
  std::uint8_t failAfter;
  std::span<const std::uint8_t> stream;

  // The bytes the reader receives: all of them, or those up to the end of
  // the piece after which the stream fails.
  std::span<const std::uint8_t> sent() const {
    std::size_t at = 0;
    for (std::size_t n = 0; at < stream.size(); ++n) {
      at += std::min(stream.size() - at, chunkSize(sizes[n % 8]));
      if (n == failAfter) break;
    }
    return stream.first(at);
  }
  bool fails() const { return failAfter != 255; }
};

// One reader's socket, and the thread that sends it the stream by the plan.
class Sender {
 public:
  explicit Sender(const Plan& plan) : plan_(plan), readerTid_(static_cast<pid_t>(::gettid())) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    reader_.reset(fds[0]);
    sender_.reset(fds[1]);
    // A byte the sender never reads: closing its end with it unread makes
    // the reader's next read fail with ECONNRESET.
    const std::uint8_t unread = 0;
    if (plan_.fails() && ::write(reader_.get(), &unread, 1) != 1) std::abort();
    thread_ = std::thread([this, self = ::pthread_self()] { send(self); });
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // The reader reads no more: a sender blocked on a full socket stops.
  ~Sender() {
    done_.store(true, std::memory_order_release);
    (void)::shutdown(reader_.get(), SHUT_RD);
    thread_.join();
  }

  int fd() const { return reader_.get(); }

 private:
  void send(pthread_t reader) {
    const std::span<const std::uint8_t> all = plan_.sent();
    std::size_t at = 0;
    for (std::size_t n = 0; at < all.size(); ++n) {
      if ((plan_.interruptions >> (n % 8) & 1) != 0) interrupt(reader);
      const std::size_t size = std::min(all.size() - at, chunkSize(plan_.sizes[n % 8]));
      for (std::size_t put = 0; put < size;) {
        const ssize_t k = ::send(sender_.get(), all.data() + at + put, size - put, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return sender_.reset();  // the reader has stopped
        put += static_cast<std::size_t>(k);
      }
      at += size;
      fuzz::waitTaken(sender_.get(), done_, [] {});
    }
    if (!plan_.fails() && ::shutdown(sender_.get(), SHUT_WR) != 0) std::abort();
    if (plan_.fails()) sender_.reset();
  }

  // Once the reader waits in read(2) with nothing to read, a signal makes
  // that read fail with EINTR.
  void interrupt(pthread_t reader) {
    while (!done_.load(std::memory_order_acquire)) {
      if (inRead(readerTid_)) {
        if (::pthread_kill(reader, interruption) != 0) std::abort();
        return;
      }
      ::sched_yield();
    }
  }

  const Plan& plan_;
  pid_t readerTid_;
  UniqueFd reader_;
  UniqueFd sender_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A failure after which neither reader goes on.
bool ends(const Error& e) {
  return e.isEndOfStream() || e.kind() == Error::Kind::system || e.text() == "unexpected EOF" ||
         e.text() == "message too large";
}

std::string resultText(const Status& st) { return st ? "a message" : st.error().text(); }

// readMessage through the plan; checks each result against the framing
// rules and returns them, the messages as their records.
std::vector<Result<Message>> checkExact(const Plan& plan) {
  const std::span<const std::uint8_t> bytes = plan.sent();
  Sender sender(plan);
  FdStream s(sender.fd());
  const std::string endText =
      plan.fails() ? Error::system("read", ECONNRESET).text() : std::string("EOF");
  std::vector<Result<Message>> results;
  for (std::size_t at = 0;;) {
    Result<Message> got = readMessage(s);
    const std::string gotText = got ? "a message" : got.error().text();
    const std::size_t left = bytes.size() - at;
    results.push_back(got);
    auto expectFailure = [&](const std::string& text, bool eos) {
      if (got || got.error().text() != text || got.error().isEndOfStream() != eos)
        fail(text.c_str(), at, gotText);
      return results;
    };
    if (left == 0) return expectFailure(endText, !plan.fails());
    if (left < 4) return expectFailure(plan.fails() ? endText : "unexpected EOF", false);
    const std::uint32_t n = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                            static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    if (n < 4) {
      expectFailure("invalid length", false);
      at += 4;
      continue;
    }
    if (n > maxMessageSize) return expectFailure("message too large", false);
    if (left == 4 && n > 4) return expectFailure(endText, !plan.fails());
    if (left < n) return expectFailure(plan.fails() ? endText : "unexpected EOF", false);
    Result<Message, CodecError> want = decodeMessage(bytes.subspan(at, n));
    if (want) {
      if (!got || !(got.value() == want.value())) fail("the decoded message", at, gotText);
    } else {
      expectFailure("malformed Fcall", false);
    }
    at += n;
  }
}

// A MessageReader through the same plan hands out the same results.
void compareReadAhead(const Plan& plan, const std::vector<Result<Message>>& exact) {
  Sender sender(plan);
  FdStream s(sender.fd());
  MessageReader in(s);
  Message got;
  for (std::size_t n = 0; n < exact.size(); ++n) {
    const Status st = in.read(got);
    const Result<Message>& want = exact[n];
    const std::string wantText = want ? "a message" : want.error().text();
    if (wantText != resultText(st) ||
        (!want && want.error().isEndOfStream() != st.error().isEndOfStream()))
      fail(wantText.c_str(), n, resultText(st));
    if (want && !(want.value() == got)) fail("the same message", n, "another");
    if (!want && ends(want.error())) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct sigaction sa {};
  sa.sa_handler = interrupted;  // no SA_RESTART: a blocked read fails with EINTR
  if (::sigemptyset(&sa.sa_mask) != 0 || ::sigaction(interruption, &sa, nullptr) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < header) return 0;
  const Plan plan{data, data[8], data[9], std::span(data + header, size - header)};
  compareReadAhead(plan, checkExact(plan));
  return 0;
}
