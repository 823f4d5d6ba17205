#include "protocol/stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/codec.h"
#include "protocol/fd_write.h"

namespace vardok {
namespace {

// A diagnostic line reports a message of at most this many bytes as
// decoded from a buffer of this size, and a larger one from a buffer of
// exactly its size, however the bytes arrived.
constexpr std::size_t smallBuffer = 128;
// A large message's buffer starts at this size (a whole number of pages).
constexpr std::size_t firstGrowth = 8192;

// Overwrites `n` bytes in a way the compiler may not drop, for memory
// that held a message which may have carried a secret.  `p` may be null
// when `n` is 0.
void wipeBytes(std::uint8_t* p, std::size_t n) noexcept {
  if (n != 0) ::explicit_bzero(p, n);
}

// Reads exactly `n` bytes.  End of stream before the first of them is end
// of stream; after some of them it is "unexpected EOF".
Status readExactly(Stream& stream, std::uint8_t* buf, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    Result<std::size_t> r = stream.readSome(buf + have, n - have);
    if (!r) return r.error();
    if (r.value() == 0) return have == 0 ? Error::endOfStream() : Error::unexpectedEof();
    have += r.value();
  }
  return {};
}

// The buffer of one large message: address space of its own for the whole
// message, reserved without memory behind it, of which a growing front part
// is made usable as the bytes arrive; unmapped when the message is done.
// Pages that no byte has reached yet cost no memory, growing moves and
// copies nothing, and an unmapped buffer is back with the system at once,
// where the allocator might keep it.  A message of at most firstGrowth
// bytes gets an allocated buffer instead: three system calls would cost it
// more than the memory it could save.  That buffer always has room for
// firstGrowth bytes, whatever the message's size: the C library keeps
// freed blocks of up to about 1 KiB in caches of the thread that freed
// them, out of reach of a trim, so a buffer sized to the message would let
// a peer fill those caches with one block of each size.  With a budget,
// what is made usable is charged to it first and given back with the
// buffer.
class LargeBuffer {
 public:
  LargeBuffer(std::size_t size, MemoryBudget* budget) : size_(size), budget_(budget) {}
  LargeBuffer(LargeBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(o.size_),
        usable_(o.usable_),
        small_(std::move(o.small_)),
        budget_(o.budget_),
        charged_(std::exchange(o.charged_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&&) = delete;
  // Wiped first: the message may have carried a secret.
  ~LargeBuffer() {
    wipe();
    if (data_ != nullptr) (void)::munmap(data_, size_);  // fails only for a bad range
    if (charged_ != 0) budget_->give(charged_);
  }

  // Makes the first `n` bytes usable (at most the size), keeping those held.
  Status grow(std::size_t n) {
    if (size_ <= firstGrowth) {
      if (!charge(firstGrowth)) return Error::overBudget();
      small_.reserve(firstGrowth);
      small_.resize(size_);
      return {};
    }
    if (data_ == nullptr) {
      void* p =
          ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return Error::system("mmap", errno);
      data_ = static_cast<std::uint8_t*>(p);
    }
    if (n <= usable_) return {};
    if (!charge(n)) return Error::overBudget();
    if (::mprotect(data_, n, PROT_READ | PROT_WRITE) != 0) return Error::system("mprotect", errno);
    usable_ = n;
    return {};
  }
  std::uint8_t* data() { return data_ != nullptr ? data_ : small_.data(); }
  std::size_t size() const { return size_; }
  // Overwrites what it holds, for a message that carried a secret.
  void wipe() noexcept {
    wipeBytes(small_.data(), small_.size());
    if (data_ != nullptr) wipeBytes(data_, usable_);
  }

 private:
  // Sets aside in the budget what the first `n` bytes need beyond what is
  // charged already.
  bool charge(std::size_t n) {
    if (budget_ == nullptr || n <= charged_) return true;
    if (!budget_->take(n - charged_)) return false;
    charged_ = n;
    return true;
  }

  std::uint8_t* data_ = nullptr;  // the mapping, for a message above firstGrowth
  std::size_t size_;
  std::size_t usable_ = 0;
  Bytes small_;  // the buffer of a message of at most firstGrowth bytes
  MemoryBudget* budget_;
  std::size_t charged_ = 0;
};

// Reads the rest of a message of `size` bytes whose first bytes, the size
// field and perhaps more, are already in `head`.  The buffer doubles only
// once the bytes have filled it, so a peer that announces a big message and
// sends little costs little.
Result<LargeBuffer> readLarge(Stream& stream, std::span<const std::uint8_t> head, std::size_t size,
                              MemoryBudget* budget) {
  LargeBuffer buf(size, budget);
  std::size_t have = 0;
  for (std::size_t room = std::min(size, firstGrowth);; room = std::min(size, 2 * room)) {
    Status grown = buf.grow(room);
    if (!grown) return grown.error();
    if (have == 0) {
      std::copy(head.begin(), head.end(), buf.data());
      have = head.size();
    }
    Status st = readExactly(stream, buf.data() + have, room - have);
    // Past the size field some of the message has arrived: its end there is
    // "unexpected EOF", not the end of the stream.
    if (!st) return have > 4 && st.error().isEndOfStream() ? Error::unexpectedEof() : st.error();
    have = room;
    if (have == size) return buf;
  }
}

std::uint32_t sizeField(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

namespace detail {

// The buffer of a message read in place, held by its reader: a name the
// header can give it without showing what lies inside.
class LargeBuffer {
 public:
  explicit LargeBuffer(vardok::LargeBuffer b) : buffer(std::move(b)) {}
  vardok::LargeBuffer buffer;
};

void LargeBufferEnd::operator()(LargeBuffer* b) const noexcept { delete b; }

}  // namespace detail

FdStream::FdStream(int fd, std::string_view where) : fd_(fd), where_(where) {}

// "read <where>" or "write <where>", made only for a failure's text: a
// stream costs one copy of the name, and none while it is short.
std::string FdStream::operation(std::string_view op) const {
  std::string text(op);
  if (!where_.empty()) (text += ' ') += where_;
  return text;
}

Result<std::size_t> FdStream::readSome(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      const int err = errno;  // taken before the text's allocation can touch it
      return Error::system(operation("read"), err);
    }
  }
}

// A descriptor that is no socket falls back to write(2) and stays there.
Status FdStream::writeAll(std::span<const std::uint8_t> buf) {
  const int err = detail::writeWholeFd(fd_, buf, socket_);
  if (err != 0) return Error::system(operation("write"), err);
  return {};
}

// Makes at least `n` bytes of the current message buffered.  The stream's
// end while exactly `quiet` of them are buffered is the end of the stream;
// with fewer or more it is "unexpected EOF".
Status MessageReader::fill(std::size_t n, std::size_t quiet) {
  if (capacity - begin_ < n) {  // the message would run past the room: move it to the front
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    const std::size_t oldEnd = end_;
    end_ -= begin_;
    begin_ = last_ = 0;
    // The moved bytes leave no copy behind where they were.
    wipeBytes(buf_.data() + end_, oldEnd - end_);
  }
  while (buffered() < n) {
    const std::size_t want = readAhead_ ? capacity - end_ : n - buffered();
    Result<std::size_t> r = stream_.readSome(buf_.data() + end_, want);
    if (!r) return r.error();
    if (r.value() == 0) return buffered() == quiet ? Error::endOfStream() : Error::unexpectedEof();
    end_ += r.value();
  }
  return {};
}

Status MessageReader::next(std::span<const std::uint8_t>& bytes, std::size_t& room) {
  dropHeld();
  if (begin_ == end_) begin_ = end_ = last_ = 0;  // nothing held: the whole room is free
  // fill() only for bytes that have not arrived: a message that came whole
  // with the first read, or with an earlier one, is read no further.
  if (buffered() < 4) {
    Status st = fill(4, 0);
    if (!st) return st;
  }
  const std::uint32_t size = sizeField(buf_.data() + begin_);
  if (size < 4 || size > maxMessageSize) {
    begin_ += 4;  // the size field stays consumed
    return Error(CodecError{size < 4 ? "invalid length" : "message too large"});
  }
  if (size > capacity) {
    Status st = readLargeHeld(size);
    if (!st) return st;
    bytes = std::span(held_->buffer.data(), size);
    room = size;
    return {};
  }
  if (buffered() < size) {
    Status st = fill(size, 4);
    if (!st) return st;
  }
  bytes = std::span(buf_.data() + begin_, size);
  room = std::max(smallBuffer, bytes.size());
  last_ = begin_;
  begin_ += size;
  return {};
}

// A message larger than the read-ahead: what has arrived of it moves into
// a buffer of its own, held_, and the rest is read straight into that.
// Out of line, so that the usual message's read keeps a small frame on the
// connection thread's stack.
[[gnu::noinline]] Status MessageReader::readLargeHeld(std::uint32_t size) {
  const std::span<const std::uint8_t> head(buf_.data() + begin_, buffered());
  Result<LargeBuffer> buf = readLarge(stream_, head, size, budget_);
  // The head has moved into the large buffer (or the read failed).
  wipeBytes(buf_.data() + begin_, end_ - begin_);
  begin_ = end_ = last_ = 0;
  if (!buf) return buf.error();
  held_.reset(new detail::LargeBuffer(std::move(buf.value())));
  return {};
}

Status MessageReader::read(Message& into) {
  std::span<const std::uint8_t> bytes;
  std::size_t room = 0;
  Status st = next(bytes, room);
  if (!st) return st;
  // The decoded record holds up to a large message's size beside its
  // buffer until the caller releases it; the buffer is wiped and let go
  // as soon as the message is decoded, whatever it carried.
  if (held_ && budget_ != nullptr) {
    if (!budget_->take(bytes.size())) {
      dropHeld();
      return Error::overBudget();
    }
    recordCharge_ += bytes.size();
  }
  Result<void, CodecError> m = decodeMessageInto(bytes, room, into);
  dropHeld();
  if (!m) return Error(m.error());
  return {};
}

Status MessageReader::read(MessageView& into) {
  into.clear();
  std::span<const std::uint8_t> bytes;
  std::size_t room = 0;
  Status st = next(bytes, room);
  if (!st) return st;
  Result<void, CodecError> m = decodeMessageView(bytes, room, into);
  if (!m) {
    dropHeld();
    return Error(m.error());
  }
  return {};
}

std::size_t MessageReader::recordCharge() const {
  return recordCharge_ + (held_ ? held_->buffer.size() : 0);
}

void MessageReader::dropHeld() noexcept { held_.reset(); }

MessageReader::~MessageReader() {
  wipeBytes(buf_.data(), buf_.size());
  if (recordCharge_ != 0) budget_->give(recordCharge_);
}

void MessageReader::release(MessageView& m) {
  m.clear();
  dropHeld();
}

void MessageReader::release(Message& m) {
  // The record may hold a secret that a large write carried.
  wipeBytes(m.data.data(), m.data.size());
  m = Message();
  if (recordCharge_ != 0) budget_->give(std::exchange(recordCharge_, 0));
}

void MessageReader::wipeLast() noexcept {
  wipeBytes(buf_.data() + last_, begin_ - last_);
  if (held_) held_->buffer.wipe();
}

Result<Message> readMessage(Stream& stream) {
  MessageReader in(stream, false);
  Message m;
  Status st = in.read(m);
  if (!st) return st.error();
  return m;
}

Status writeMessage(Stream& stream, const Message& m, Bytes& scratch) {
  Result<std::size_t, CodecError> encoded = encodeMessageOver(m, scratch);
  if (!encoded) return Error(encoded.error());
  return stream.writeAll(std::span(scratch.data(), encoded.value()));
}

Status writeMessage(Stream& stream, const Message& m) {
  Result<Bytes, CodecError> bytes = encodeMessage(m);
  if (!bytes) return Error(bytes.error());
  return stream.writeAll(bytes.value());
}

}  // namespace vardok
