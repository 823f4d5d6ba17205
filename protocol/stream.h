// Reading and writing whole 9P2000 messages on a connected stream.
//
//   FdStream s(fd);
//   Result<Message> r = readMessage(s);   // end of stream: r.error().isEndOfStream()
//   Status w = writeMessage(s, reply);     // one write of the whole message
//
//   MessageReader in(s);                   // a connection's reader, on its stack
//   Message req;                           // reused from one message to the next
//   Status st = in.read(req);
//
// A stream has one reader and one writer at a time.  readMessage keeps no
// position of its own; a MessageReader holds the bytes that arrived ahead
// of the message it hands out, so a stream read through one is read
// through it alone.
#pragma once

#include "cxx20.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <memory>

#include "message.h"
#include "message_view.h"
#include "result.h"

namespace vardok {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and n bytes (n > 0) into buf, which the caller owns;
  // 0 means end of stream.  A failure comes back unchanged from readMessage
  // and MessageReader::read.
  virtual Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) = 0;
  // Hands over all of buf, or fails; after a failure how much of buf went
  // out is unknown.  Keeps nothing of buf after it returns.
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
  bool socket_ = true;  // until a send(2) says otherwise
  std::string operation(std::string_view op) const;

  std::string where_;  // named in a failure text after the operation
};

// What a MessageReader may set aside for messages larger than its
// read-ahead, for a program that bounds the memory its peers make it hold.
// take() is asked before the memory is taken and refuses what would pass
// the budget; give() hands back what an earlier take() set aside.  Both
// may be called from any reading thread at once.
class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  [[nodiscard]] virtual bool take(std::size_t bytes) noexcept = 0;
  virtual void give(std::size_t bytes) noexcept = 0;
};

// Reads whole messages from a stream through a small read-ahead: each read
// takes whatever has arrived, up to the room left, so a message that
// arrived whole costs one read and messages that arrived together cost one
// between them.  A message too large for the read-ahead is read into a
// buffer of its own.  The room is small enough to keep on a connection
// thread's stack, which is where the reader belongs.
//
// With a `budget` (none by default), the buffer of a message larger than
// the read-ahead is charged to it as it grows, and the decoded record once
// more, for the storage that the message leaves in it.  A refusal fails
// the read with Error::overBudget(); the stream then stands inside that
// message: close it.  The buffer's part is given back once the message is
// decoded, the record's part by release(), or at the latest when the
// reader goes.
namespace detail {
class LargeBuffer;
struct LargeBufferEnd {
  void operator()(LargeBuffer* b) const noexcept;
};
}  // namespace detail

class MessageReader {
 public:
  static constexpr std::size_t capacity = 256;

  // With `readAhead` false no byte past the current message is read, for a
  // stream that is read by other means afterwards.
  explicit MessageReader(Stream& stream, bool readAhead = true, MemoryBudget* budget = nullptr)
      : stream_(stream), readAhead_(readAhead), budget_(budget) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  // Wipes the read-ahead: what it still holds of earlier messages must not
  // outlive the reader on a stack that is used again.
  ~MessageReader();

  // Reads the next message into `into`, replacing every field and reusing
  // its storage.  Fails as readMessage does; `into` then holds nothing
  // worth reading.
  Status read(Message& into);
  // Reads the next message in place: `into` views the read-ahead, or the
  // buffer of a message larger than it, which is kept (and charged) until
  // the next read, release() or the reader's end.  Nothing of the message
  // is copied or allocated but that buffer.
  Status read(MessageView& into);

  // What the records read so far hold of the budget: the sizes of the
  // messages larger than the read-ahead since the last release(); always
  // 0 without a budget.
  // A message read in place that is larger than the read-ahead counts its
  // buffer here while it is kept.
  std::size_t recordCharge() const;
  // Lets go of all of `m`'s storage and gives recordCharge() back, for a
  // caller that is done with the record a charged message was read into.
  void release(Message& m);
  // Lets go of the buffer that `m` views, if it has one, and empties `m`.
  void release(MessageView& m);
  // Overwrites what the read-ahead still holds of the message last handed
  // out, for one that carried a secret; the bytes that arrived after it
  // stay.  A message larger than the read-ahead and read into a record is
  // no longer there: its own buffer is wiped as soon as it is decoded,
  // whatever it carried; one read in place has its buffer wiped here.
  void wipeLast() noexcept;

  // Bytes that have arrived past the messages handed out so far.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  Status fill(std::size_t n, std::size_t quiet);
  // The bytes of the next message, in the read-ahead or in held_; `room`
  // is the size of the buffer that holds them.
  Status next(std::span<const std::uint8_t>& bytes, std::size_t& room);
  void dropHeld() noexcept;
  Status readLargeHeld(std::uint32_t size);

  Stream& stream_;
  bool readAhead_;
  MemoryBudget* budget_;
  std::size_t recordCharge_ = 0;
  std::unique_ptr<detail::LargeBuffer, detail::LargeBufferEnd>
      held_;               // of the message last read, if large
  std::size_t begin_ = 0;  // the next message starts here
  std::size_t end_ = 0;    // bytes in [begin_, end_) have arrived
  std::size_t last_ = 0;   // the message last handed out starts here and ends at begin_
  std::array<std::uint8_t, capacity> buf_{};
};

// Reads one whole message, and not a byte more, into a new record that is
// the caller's own.  Fails with end of stream (between messages, or right
// after a complete size field), "unexpected EOF" (the stream ended inside a
// message), "invalid length" (a size field below 4), "message too large" (a
// size field above maxMessageSize, refused before anything is set aside),
// "malformed Fcall" (with the diagnostic line of decodeMessage), "mmap:
// <reason>" or "mprotect: <reason>" (no memory for the buffer of a message
// above 8 KiB), or the stream's own failure.  After "invalid length" or
// "message too large" the stream stands just past the size field, with the
// rest of that message unread: close it.
Result<Message> readMessage(Stream& stream);

// Encodes `m` (left unchanged) and hands it to the stream in one write.
// Fails with the texts of encodeMessage, and then writes nothing, or with
// the stream's own write failure.
Status writeMessage(Stream& stream, const Message& m);
// The same, encoding into `scratch`, a buffer that the caller reuses from
// one message to the next: the message is written over its start
// (encodeMessageOver), and what it holds past that is left over from
// earlier messages.
Status writeMessage(Stream& stream, const Message& m, Bytes& scratch);

}  // namespace vardok
