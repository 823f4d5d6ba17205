// readMessage over a byte stream delivered in chunks of fuzzed sizes (the
// first 8 input bytes; 0 delivers nothing, a spurious short read of zero is
// not allowed, so 0 counts as 1), optionally ending in a read failure.  Each
// result must be what the framing rules say, computed here on
// the whole stream: end of stream between messages or right after a
// complete size field, "unexpected EOF" inside one, "invalid length" below
// 4, "message too large" above the cap, else decodeMessage of its bytes.
// Then a MessageReader, reading ahead into one reused record over the same
// chunks, must hand out exactly what readMessage does, message by message.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "protocol/codec.h"
#include "protocol/stream.h"

using namespace vardok;

namespace {

class ChunkedStream final : public Stream {
 public:
  ChunkedStream(const std::uint8_t* chunks, std::span<const std::uint8_t> bytes, bool failAtEnd)
      : chunks_(chunks), bytes_(bytes), failAtEnd_(failAtEnd) {}
  Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override {
    if (pos_ == bytes_.size())
      return failAtEnd_ ? Result<std::size_t>(Error::system("read", EIO)) : std::size_t{0};
    std::size_t k =
        std::min({n, bytes_.size() - pos_, std::size_t{chunks_[reads_++ % 8]} * 37 + 1});
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Status writeAll(std::span<const std::uint8_t>) override { return {}; }
  std::size_t pos_ = 0;

 private:
  const std::uint8_t* chunks_;
  std::span<const std::uint8_t> bytes_;
  bool failAtEnd_;
  std::size_t reads_ = 0;
};

[[noreturn]] void fail(const char* what, std::size_t at, const std::string& got) {
  (void)std::fprintf(stderr, "readMessage at %zu: expected %s, got %s\n", at, what, got.c_str());
  std::abort();
}

// A failure after which neither reader goes on.
bool ends(const Error& e) {
  return e.isEndOfStream() || e.kind() == Error::Kind::system || e.text() == "unexpected EOF";
}

void compareReadAhead(const std::uint8_t* chunks, std::span<const std::uint8_t> bytes,
                      bool failAtEnd) {
  ChunkedStream exact(chunks, bytes, failAtEnd);
  ChunkedStream ahead(chunks, bytes, failAtEnd);
  MessageReader in(ahead);
  Message got;
  for (std::size_t n = 0;; ++n) {
    Result<Message> want = readMessage(exact);
    Status st = in.read(got);
    const std::string wantText = want ? "a message" : want.error().text();
    const std::string gotText = st ? "a message" : st.error().text();
    if (wantText != gotText ||
        (!want && want.error().isEndOfStream() != st.error().isEndOfStream()))
      fail(wantText.c_str(), n, gotText);
    if (want && !(want.value() == got)) fail("the same message", n, "another");
    if (!want && ends(want.error())) return;
  }
}

int checkExact(const std::uint8_t* data, std::size_t size) {
  const bool failAtEnd = (data[8] & 1) != 0;
  std::span<const std::uint8_t> bytes(data + 9, size - 9);
  ChunkedStream s(data, bytes, failAtEnd);
  const std::string endText = failAtEnd ? Error::system("read", EIO).text() : "EOF";
  for (std::size_t at = 0;;) {
    Result<Message> got = readMessage(s);
    const std::string gotText = got ? "a message" : got.error().text();
    const std::size_t left = bytes.size() - at;
    auto expectFailure = [&](const std::string& text, bool eos) {
      if (got || got.error().text() != text || got.error().isEndOfStream() != eos)
        fail(text.c_str(), at, gotText);
    };
    if (left == 0) return expectFailure(endText, !failAtEnd), 0;
    if (left < 4) return expectFailure(failAtEnd ? endText : "unexpected EOF", false), 0;
    const std::uint32_t n = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                            static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    if (n < 4) {
      expectFailure("invalid length", false);
      at += 4;
      continue;
    }
    if (n > maxMessageSize) return expectFailure("message too large", false), 0;
    if (left == 4 && n > 4) return expectFailure(endText, !failAtEnd), 0;
    if (left < n) return expectFailure(failAtEnd ? endText : "unexpected EOF", false), 0;
    Result<Message, CodecError> want = decodeMessage(bytes.subspan(at, n));
    if (want) {
      if (!got || !(got.value() == want.value())) fail("the decoded message", at, gotText);
    } else {
      expectFailure("malformed Fcall", false);
    }
    at += n;
    if (s.pos_ != at) fail("the stream just past the message", at, std::to_string(s.pos_));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  checkExact(data, size);
  compareReadAhead(data, std::span(data + 9, size - 9), (data[8] & 1) != 0);
  return 0;
}
