// decodeDirEntry on arbitrary bytes, and the transcript line of whatever
// decodes as a message: neither may fail, crash or read out of bounds, and
// every line must be valid UTF-8 holding no character that a terminal or a
// reader acts on, whatever the peer sent, and no longer than the longest
// line a message can make.  The escape of the raw bytes must also give
// them back: every "\x" in it stands for one byte.
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/transcript.h"
#include "tests/support/shown_text.h"

using namespace vardok;

namespace {

void requireTerminalSafe(std::string_view text) {
  if (!test::terminalSafe(text)) std::abort();
}

// A Twalk of 16 names of 65535 bytes, every byte escaped.
constexpr std::size_t longestLine = 16712;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<DirEntry, CodecError> d = decodeDirEntry(std::span(data, size));
  if (d) {
    const std::string text = dirText(d.value());
    if (text.empty()) std::abort();
    requireTerminalSafe(text);
    Result<Bytes, CodecError> back = encodeDirEntry(d.value());  // stat form round trip
    if (!back || back.value() != Bytes(data, data + size)) std::abort();
  } else if (d.error().text != "malformed Dir") {
    std::abort();
  }
  Result<Message, CodecError> m = decodeMessage(std::span(data, size));
  if (m) {
    for (DataText shown : {DataText::shown, DataText::hidden}) {
      const std::string line = messageText(m.value(), shown);
      if (line.empty() || line.size() > longestLine) std::abort();
      requireTerminalSafe(line);
    }
    (void)messageText(&m.value());
  }
  requireTerminalSafe(dataText(std::span(data, size)));
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string shown = escapedText(raw);
  requireTerminalSafe(shown);
  if (test::unescaped(shown) != raw) std::abort();
  return 0;
}
