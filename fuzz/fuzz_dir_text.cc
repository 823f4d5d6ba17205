// decodeDirEntry on arbitrary bytes, and the transcript line of whatever
// decodes as a message: neither may fail, crash or read out of bounds, and
// no line may hold a byte that a terminal acts on, whatever the peer sent.
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/transcript.h"

using namespace vardok;

namespace {

// No C0 control, DEL or UTF-8 C1 control anywhere in the text.
void requireTerminalSafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool c1 = b == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (b < 0x20 || b == 0x7F || c1) std::abort();
  }
}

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
      if (line.empty()) std::abort();
      requireTerminalSafe(line);
    }
    (void)messageText(&m.value());
  }
  requireTerminalSafe(dataText(std::span(data, size)));
  requireTerminalSafe(escapedText(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
