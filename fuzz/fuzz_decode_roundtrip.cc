// decodeMessage on arbitrary bytes; whatever decodes encodes back to the
// very same bytes, and decodes again to the same record.
#include <cstdio>
#include <cstdlib>

#include "protocol/codec.h"

using namespace vardok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Message, CodecError> m = decodeMessage(std::span(data, size));
  if (!m) {
    if (m.error().text != "malformed Fcall") std::abort();
    return 0;
  }
  Result<Bytes, CodecError> again = encodeMessage(m.value());
  if (!again) {
    (void)std::fprintf(stderr, "re-encode failed: %s\n", again.error().text.c_str());
    std::abort();
  }
  if (!std::equal(again.value().begin(), again.value().end(), data, data + size) ||
      again.value().size() != size) {
    (void)std::fprintf(stderr, "re-encoded bytes differ\n");
    std::abort();
  }
  Result<Message, CodecError> back = decodeMessage(again.value());
  if (!back || !(back.value() == m.value())) std::abort();
  return 0;
}
