// decodeDirEntry on arbitrary bytes, and the transcript line of whatever
// decodes as a message: neither may fail, crash or read out of bounds.
#include <cstdlib>

#include "protocol/codec.h"
#include "protocol/transcript.h"

using namespace vardok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<DirEntry, CodecError> d = decodeDirEntry(std::span(data, size));
  if (d) {
    if (dirText(d.value()).empty()) std::abort();
    Result<Bytes, CodecError> back = encodeDirEntry(d.value());  // stat form round trip
    if (!back || back.value() != Bytes(data, data + size)) std::abort();
  } else if (d.error().text != "malformed Dir") {
    std::abort();
  }
  Result<Message, CodecError> m = decodeMessage(std::span(data, size));
  if (m) {
    for (DataText shown : {DataText::shown, DataText::hidden})
      if (messageText(m.value(), shown).empty()) std::abort();
    (void)messageText(&m.value());
  }
  (void)dataText(std::span(data, size));
  return 0;
}
