#include "protocol/stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "protocol/codec.h"
#include "protocol/io.h"

namespace vardok {
namespace {

// The read buffer of a small message; larger ones get a buffer of their own.
constexpr std::size_t smallBuffer = 128;
// A large message's buffer starts at this size (a whole number of pages).
constexpr std::size_t firstGrowth = 8192;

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

// The buffer of one large message: anonymous memory of its own, grown in
// place (mremap) as the bytes arrive and unmapped when the message is done.
// Pages that no byte has reached yet cost no memory, and an unmapped buffer
// is back with the system at once, where the allocator might keep it.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(LargeBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&&) = delete;
  ~LargeBuffer() {
    if (data_ != nullptr) (void)::munmap(data_, capacity_);  // fails only for a bad range
  }

  // Makes room for `n` bytes in all, keeping those held.
  Status grow(std::size_t n) {
    if (n <= capacity_) return {};
    void* p = data_ == nullptr
                  ? ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : ::mremap(data_, capacity_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return Error::system(data_ == nullptr ? "mmap" : "mremap", errno);
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
    return {};
  }
  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Reads the rest of a message of `size` bytes whose size field is already
// in `head`.  The buffer doubles only once the bytes have filled it, so a
// peer that announces a big message and sends little costs little.
Result<LargeBuffer> readLarge(Stream& stream, const std::uint8_t* head, std::size_t size) {
  LargeBuffer buf;
  std::size_t have = 0;
  for (std::size_t room = std::min(size, firstGrowth);; room = std::min(size, 2 * room)) {
    Status grown = buf.grow(room);
    if (!grown) return grown.error();
    if (have == 0) {
      std::copy(head, head + 4, buf.data());
      have = 4;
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

FdStream::FdStream(int fd, std::string_view where) : fd_(fd), readOp_("read"), writeOp_("write") {
  if (where.empty()) return;
  (readOp_ += ' ') += where;
  (writeOp_ += ' ') += where;
}

Result<std::size_t> FdStream::readSome(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error::system(readOp_, errno);
  }
}

Status FdStream::writeAll(std::span<const std::uint8_t> buf) {
  return writeAllFd(fd_, buf, writeOp_);
}

Result<Message> readMessage(Stream& stream) {
  std::array<std::uint8_t, smallBuffer> small;
  Status st = readExactly(stream, small.data(), 4);
  if (!st) return st.error();
  const std::uint32_t size = sizeField(small.data());
  if (size < 4) return Error(CodecError{"invalid length"});
  if (size > maxMessageSize) return Error(CodecError{"message too large"});
  if (size <= smallBuffer) {
    st = readExactly(stream, small.data() + 4, size - 4);
    if (!st) return st.error();
    Result<Message, CodecError> m = decodeMessage(std::span(small.data(), size), smallBuffer);
    if (!m) return Error(m.error());
    return std::move(m).value();
  }
  Result<LargeBuffer> buf = readLarge(stream, small.data(), size);
  if (!buf) return buf.error();
  Result<Message, CodecError> m = decodeMessage(std::span(buf.value().data(), size), size);
  if (!m) return Error(m.error());
  return std::move(m).value();
}

Status writeMessage(Stream& stream, const Message& m, Bytes& scratch) {
  scratch.clear();
  Result<void, CodecError> encoded = encodeMessageTo(m, scratch);
  if (!encoded) return Error(encoded.error());
  return stream.writeAll(scratch);
}

Status writeMessage(Stream& stream, const Message& m) {
  Result<Bytes, CodecError> bytes = encodeMessage(m);
  if (!bytes) return Error(bytes.error());
  return stream.writeAll(bytes.value());
}

}  // namespace vardok
