// Reading and writing whole 9P2000 messages on a connected stream.
//
//   FdStream s(fd);
//   Result<Message> r = readMessage(s);   // end of stream: r.error().isEndOfStream()
//   Status w = writeMessage(s, reply);     // one write of the whole message
//
// A stream has one reader and one writer at a time; the codec keeps no
// position of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "message.h"
#include "result.h"

namespace vardok {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and n bytes into buf; 0 means end of stream.
  virtual Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) = 0;
  // Hands over all of buf, or fails.
  virtual Status writeAll(std::span<const std::uint8_t> buf) = 0;
};

// A stream over a connected socket (or any fd).  Does not own the fd.
// EINTR is retried, short writes are continued, and a write to a peer that
// has gone fails as a value (MSG_NOSIGNAL), never by SIGPIPE.
//
// `where` names the stream in its failure texts, so that a log line says
// which socket failed: FdStream(fd, "unix /tmp/x.sock") fails with
// "read unix /tmp/x.sock: Connection reset by peer"; without it, with
// "read: Connection reset by peer".
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd, std::string_view where = {});
  Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override;
  Status writeAll(std::span<const std::uint8_t> buf) override;

 private:
  int fd_;
  std::string readOp_;  // the operation named in a failure text
  std::string writeOp_;
};

// Reads one whole message.  Fails with end of stream (between messages, or
// right after a complete size field), "unexpected EOF", "invalid length",
// "message too large", "malformed Fcall", or the stream's own failure.
Result<Message> readMessage(Stream& stream);

// Encodes `m` and hands it to the stream in one write.  An encoding failure
// writes nothing.
Status writeMessage(Stream& stream, const Message& m);
// The same, encoding into `scratch` (cleared first), a buffer that the
// caller reuses from one message to the next.
Status writeMessage(Stream& stream, const Message& m, Bytes& scratch);

}  // namespace vardok
