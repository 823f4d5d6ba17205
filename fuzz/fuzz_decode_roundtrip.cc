// decodeMessage on arbitrary bytes; whatever decodes encodes back to the
// very same bytes, and decodes again to the same record; and read in
// place, the same bytes decode or fail alike and give the same line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/codec.h"
#include "protocol/transcript.h"

using namespace vardok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Message, CodecError> m = decodeMessage(std::span(data, size));
  MessageView view;
  if (decodeMessageView(std::span(data, size), size, view).ok() != m.ok()) std::abort();
  if (m) {
    std::string fromRecord, fromView;
    if (messageLine(fromRecord, "", m.value()) != messageLine(fromView, "", view)) std::abort();
  }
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
