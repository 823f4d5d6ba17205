#include "protocol/stream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "protocol/codec.h"
#include "protocol/io.h"

namespace vardok {
namespace {

// The read buffer of a small message; larger ones get a buffer of their own.
constexpr std::size_t smallBuffer = 128;
// A large message's buffer starts at this size and doubles as bytes arrive,
// so a peer that announces a big message and sends little costs little.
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

// Reads the rest of a message of `size` bytes whose size field is already
// in `head`, growing the buffer only as fast as the bytes arrive.
Result<Bytes> readLarge(Stream& stream, const std::uint8_t* head, std::size_t size) {
  Bytes buf(std::min(size, firstGrowth));
  std::copy(head, head + 4, buf.begin());
  std::size_t have = 4;
  for (;;) {
    Status st = readExactly(stream, buf.data() + have, buf.size() - have);
    // Past the first step some of the message has arrived: its end there is
    // "unexpected EOF", not the end of the stream.
    if (!st) return have > 4 && st.error().isEndOfStream() ? Error::unexpectedEof() : st.error();
    have = buf.size();
    if (have == size) return buf;
    buf.resize(std::min(size, 2 * have));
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
  Result<Bytes> buf = readLarge(stream, small.data(), size);
  if (!buf) return buf.error();
  Result<Message, CodecError> m = decodeMessage(buf.value(), size);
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
