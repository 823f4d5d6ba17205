// The encoder from arbitrary records, not only from what decoded: any type
// code, every field set whatever the type, texts and stats of up to and
// past 65535 bytes, walks of up to 20 names or qids.  encodeMessageTo into
// a buffer that already holds bytes must either refuse with a text that
// fits the record ("invalid type", "string too long", "too many names in
// walk", "too many qid in walk", "stat too long") and leave the buffer as
// it was, or append bytes that decode back to the record's fields of its
// type (the others zero), the same bytes that encodeMessage makes; and it
// must refuse exactly when one of those texts fits.  The transcript line of
// the record, every type code included, is one safe line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "protocol/codec.h"
#include "protocol/transcript.h"
#include "tests/support/shown_text.h"

using namespace vardok;

namespace {

[[noreturn]] void fail(const Message& m, const std::string& why) {
  (void)std::fprintf(stderr, "encode type %d: %s\n", m.type, why.c_str());
  std::abort();
}

constexpr std::size_t textMost = 65535;

// Mostly short (an input that has run out gives short ones): a long text
// costs every step from here on.
std::string text(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 63)) {
    case 62: return std::string(textMost, 'a');
    case 63: return std::string(textMost + 1, 'b');
    default: return in.ConsumeRandomLengthString(16);
  }
}

Bytes bytes(FuzzedDataProvider& in) {
  const std::string s = text(in);
  return Bytes(s.begin(), s.end());
}

Qid qid(FuzzedDataProvider& in) {
  return Qid{in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint32_t>(),
             in.ConsumeIntegral<std::uint8_t>()};
}

Message record(FuzzedDataProvider& in) {
  Message m;
  m.type = in.ConsumeBool() ? in.ConsumeIntegral<std::uint8_t>()
                            : in.ConsumeIntegralInRange<std::uint8_t>(100, 127);
  m.tag = in.ConsumeIntegral<std::uint16_t>();
  m.fid = in.ConsumeIntegral<std::uint32_t>();
  m.msize = in.ConsumeIntegral<std::uint32_t>();
  m.version = text(in);
  m.oldtag = in.ConsumeIntegral<std::uint16_t>();
  m.ename = text(in);
  m.qid = qid(in);
  m.iounit = in.ConsumeIntegral<std::uint32_t>();
  m.aqid = qid(in);
  m.afid = in.ConsumeIntegral<std::uint32_t>();
  m.uname = text(in);
  m.aname = text(in);
  m.perm = FileMode{in.ConsumeIntegral<std::uint32_t>()};
  m.name = text(in);
  m.mode = in.ConsumeIntegral<std::uint8_t>();
  m.newfid = in.ConsumeIntegral<std::uint32_t>();
  for (int n = in.ConsumeIntegralInRange(0, 20); n > 0; --n)
    m.wname.push_back(in.ConsumeBool() ? text(in) : "w");
  for (int n = in.ConsumeIntegralInRange(0, 20); n > 0; --n) m.wqid.push_back(qid(in));
  m.offset = in.ConsumeIntegral<std::uint64_t>();
  m.count = in.ConsumeIntegral<std::uint32_t>();
  m.data = bytes(in);
  m.stat = bytes(in);
  return m;
}

// The record as it must decode: type, tag and the fields its type carries,
// the others zero; a Twrite's or Rread's count is its data's length on the
// wire and zero in the record.
Message carried(const Message& m) {
  Message c;
  c.type = m.type;
  c.tag = m.tag;
  switch (m.type) {
    case Tversion:
    case Rversion: c.msize = m.msize, c.version = m.version; break;
    case Tauth: c.afid = m.afid, c.uname = m.uname, c.aname = m.aname; break;
    case Tattach: c.fid = m.fid, c.afid = m.afid, c.uname = m.uname, c.aname = m.aname; break;
    case Rauth: c.aqid = m.aqid; break;
    case Rattach: c.qid = m.qid; break;
    case Rerror: c.ename = m.ename; break;
    case Tflush: c.oldtag = m.oldtag; break;
    case Twalk: c.fid = m.fid, c.newfid = m.newfid, c.wname = m.wname; break;
    case Rwalk: c.wqid = m.wqid; break;
    case Topen: c.fid = m.fid, c.mode = m.mode; break;
    case Tcreate: c.fid = m.fid, c.name = m.name, c.perm = m.perm, c.mode = m.mode; break;
    case Ropen:
    case Rcreate: c.qid = m.qid, c.iounit = m.iounit; break;
    case Tread: c.fid = m.fid, c.offset = m.offset, c.count = m.count; break;
    case Rread: c.data = m.data; break;
    case Twrite: c.fid = m.fid, c.offset = m.offset, c.data = m.data; break;
    case Rwrite: c.count = m.count; break;
    case Tclunk:
    case Tremove:
    case Tstat: c.fid = m.fid; break;
    case Rstat: c.stat = m.stat; break;
    case Twstat: c.fid = m.fid, c.stat = m.stat; break;
    default: break;  // Rflush, Rclunk, Rremove, Rwstat: no body
  }
  return c;
}

// The refusals that fit the record: any of them may be the one given.
std::set<std::string> refusals(const Message& m) {
  if (m.type < Tversion || m.type > Rwstat || m.type == Terror) return {"invalid type"};
  const Message c = carried(m);
  std::set<std::string> out;
  for (const std::string* s : {&c.version, &c.ename, &c.uname, &c.aname, &c.name})
    if (s->size() > textMost) out.insert("string too long");
  for (const std::string& s : c.wname)
    if (s.size() > textMost) out.insert("string too long");
  if (c.wname.size() > MAXWELEM) out.insert("too many names in walk");
  if (m.type == Rwalk && c.wqid.size() > MAXWELEM) out.insert("too many qid in walk");
  if (c.stat.size() > textMost) out.insert("stat too long");
  return out;
}

// One line, nothing in it that a terminal or a reader acts on, all of it
// valid UTF-8 (terminalSafe).  Left out of the coverage feedback: tracing
// each byte of a 64 KiB line would cost most of the run and tell libFuzzer
// nothing.
__attribute__((no_sanitize("coverage"))) void requireSafe(const Message& m,
                                                          const std::string& line) {
  if (line.empty()) fail(m, "an empty transcript line");
  if (!test::terminalSafe(line)) fail(m, "a transcript byte a terminal or a reader acts on");
}

void transcript(const Message& m) {
  const std::string line = messageText(m);
  requireSafe(m, line);
  requireSafe(m, messageText(m, DataText::hidden));
  const bool known = m.type >= Tversion && m.type <= Rwstat && m.type != Terror;
  if (known != (line != "unknown type " + std::to_string(m.type)))
    fail(m, "transcript \"" + line + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Bytes before = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 8));
  const Message m = record(in);
  transcript(m);
  Bytes out = before;
  Result<void, CodecError> r = encodeMessageTo(m, out);
  const std::set<std::string> fits = refusals(m);
  if (!r) {
    if (fits.count(r.error().text) == 0) fail(m, "refused with \"" + r.error().text + "\"");
    if (out != before) fail(m, "a refusal that changed the buffer");
    if (encodeMessage(m)) fail(m, "encodeMessage does not refuse it");
    return 0;
  }
  if (!fits.empty()) fail(m, "encoded though \"" + *fits.begin() + "\" fits");
  if (out.size() < before.size() || !std::equal(before.begin(), before.end(), out.begin()))
    fail(m, "the bytes before were changed");
  const std::span<const std::uint8_t> wire = std::span(out).subspan(before.size());
  Result<Bytes, CodecError> fresh = encodeMessage(m);
  if (!fresh || !std::equal(wire.begin(), wire.end(), fresh.value().begin(), fresh.value().end()))
    fail(m, "encodeMessage makes other bytes");
  Result<Message, CodecError> back = decodeMessage(wire);
  if (!back) fail(m, "does not decode");
  if (!(back.value() == carried(m))) fail(m, "decodes to another record");
  return 0;
}
