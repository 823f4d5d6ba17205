#include "protocol/codec.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "protocol/fd_write.h"
#include "protocol/wire.h"

namespace vardok {
namespace {

std::atomic<DiagnosticSink> diagnosticSink{writeDiagnosticToStderr};

bool knownType(std::uint8_t type) { return type >= Tversion && type <= Rwstat && type != Terror; }

// The body of every message type, in wire order, for every pass: IO is a
// WireReader (M = Message), or a WireSizer or WireWriter (M = const Message).
// Inlined into each pass, so that a pass over a message is one function.
template <class IO, class M>
[[gnu::always_inline]] inline void body(IO& io, M& m) {
  auto qid = [&io](auto& q) { io.qid(q); };
  auto str = [&io](auto& s) { io.str(s); };
  // One row per message type, fields in wire order.
  // clang-format off
  switch (m.type) {
    case Tversion:
    case Rversion: io.u32(m.msize); io.str(m.version); break;
    case Tauth: io.u32(m.afid); io.str(m.uname); io.str(m.aname); break;
    case Rauth: io.qid(m.aqid); break;
    case Tattach: io.u32(m.fid); io.u32(m.afid); io.str(m.uname); io.str(m.aname); break;
    case Rattach: io.qid(m.qid); break;
    case Rerror: io.str(m.ename); break;
    case Tflush: io.u16(m.oldtag); break;
    case Twalk:
      io.u32(m.fid);
      io.u32(m.newfid);
      io.list(m.wname, MAXWELEM, str, "too many names in walk");
      break;
    case Rwalk: io.list(m.wqid, MAXWELEM, qid, "too many qid in walk"); break;
    case Topen: io.u32(m.fid); io.u8(m.mode); break;
    case Ropen:
    case Rcreate: io.qid(m.qid); io.u32(m.iounit); break;
    case Tcreate: io.u32(m.fid); io.str(m.name); io.mode(m.perm); io.u8(m.mode); break;
    case Tread: io.u32(m.fid); io.u64(m.offset); io.u32(m.count); break;
    case Rread: io.tail(m.data, 4, "data too long"); break;
    case Twrite: io.u32(m.fid); io.u64(m.offset); io.tail(m.data, 4, "data too long"); break;
    case Rwrite: io.u32(m.count); break;
    case Tclunk:
    case Tremove:
    case Tstat: io.u32(m.fid); break;
    case Rstat: io.tail(m.stat, 2, "stat too long"); break;
    case Twstat: io.u32(m.fid); io.tail(m.stat, 2, "stat too long"); break;
    default: break;  // Rflush, Rclunk, Rremove, Rwstat: empty body
  }
  // clang-format on
}

// "bad fcall at  [<undecoded>/<room>]0x<address>": where decoding stood,
// how much of the message was left, and how much of its buffer.
void reportBadFcall(const std::uint8_t* at, std::size_t undecoded, std::size_t room) {
  char line[96];
  int n = std::snprintf(line, sizeof line, "bad fcall at  [%zu/%zu]0x%jx\n", undecoded, room,
                        static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(at)));
  if (n <= 0) return;
  const DiagnosticSink sink = diagnosticSink.load(std::memory_order_relaxed);
  if (sink != nullptr) sink(std::string_view(line, static_cast<std::size_t>(n)));
}

// The fields of a directory entry after its size, for every pass as `body`.
template <class IO, class D>
void dirFields(IO& io, D& d) {
  io.u16(d.type);
  io.u32(d.dev);
  io.qid(d.qid);
  io.mode(d.mode);
  io.u32(d.atime);
  io.u32(d.mtime);
  io.u64(d.length);
  io.str(d.name);
  io.str(d.uid);
  io.str(d.gid);
  io.str(d.muid);
}

}  // namespace

void writeDiagnosticToStderr(std::string_view line) noexcept {
  bool socket = false;  // write(2), as to any standard error
  // A standard error that cannot be written drops the line.
  (void)detail::writeWholeFd(
      STDERR_FILENO, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
      socket);
}

void setDiagnosticSink(DiagnosticSink sink) noexcept {
  diagnosticSink.store(sink, std::memory_order_relaxed);
}

void resultMisuse(const char* what) noexcept {
  char line[128];
  const std::size_t n = strnlen(what, sizeof line - 1);
  std::memcpy(line, what, n);
  line[n] = '\n';
  const DiagnosticSink sink = diagnosticSink.load(std::memory_order_relaxed);
  (sink != nullptr ? sink : writeDiagnosticToStderr)(std::string_view(line, n + 1));
  std::abort();
}

namespace {

// Lets go of all of a field's storage.  Out of line, with the emptying of
// a list of names, so that clearing a record whose fields hold little
// needs no stack frame and no saved register.
template <class Field>
[[gnu::noinline]] void release(Field& field) {
  Field().swap(field);
}
[[gnu::noinline]] void emptyNames(std::vector<std::string>& names) { names.clear(); }

// Empties `field`, keeping its storage unless that is more than `keep`.
template <class Field>
[[gnu::always_inline]] inline void empty(Field& field, std::size_t keep) {
  if (field.capacity() > keep) [[unlikely]]
    return release(field);
  field.clear();
}
[[gnu::always_inline]] inline void empty(std::vector<std::string>& names, std::size_t keep) {
  if (names.capacity() > keep) [[unlikely]]
    return release(names);
  if (!names.empty()) [[unlikely]]
    emptyNames(names);
}

// Empties the fields that `body` names for a record's type, for every
// pass as WireReader reads them.
class FieldEmptier {
 public:
  explicit FieldEmptier(std::size_t keep) : keep_(keep) {}
  void u8(std::uint8_t& v) { v = 0; }
  void u16(std::uint16_t& v) { v = 0; }
  void u32(std::uint32_t& v) { v = 0; }
  void u64(std::uint64_t& v) { v = 0; }
  void mode(FileMode& v) { v = FileMode{}; }
  void qid(Qid& q) { q = Qid{}; }
  void str(std::string& s) { empty(s, keep_); }
  template <class T, class F>
  void list(std::vector<T>& v, std::size_t /*max*/, F&& /*element*/, std::string_view /*tooMany*/) {
    empty(v, keep_);
  }
  void tail(Bytes& bytes, std::size_t /*width*/, std::string_view /*tooLong*/) {
    empty(bytes, keep_);
  }

 private:
  std::size_t keep_;
};

// Builds for finding faults (without NDEBUG, or with a sanitizer) check
// after each resetMessage that the record held nothing beyond its type.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool checkResets = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
constexpr bool checkResets = true;
#else
constexpr bool checkResets = false;
#endif
#else
constexpr bool checkResets = false;
#endif

}  // namespace

void resetMessage(Message& m, std::size_t keep) {
  if (!knownType(m.type)) return clearMessage(m, keep);
  FieldEmptier e(keep);
  body(e, m);
  m.type = 0;
  m.tag = 0;
  m.count = 0;
  if (checkResets && !(m == Message()))
    resultMisuse("vardok::resetMessage: the record held a field beyond those of its type");
}

void clearMessage(Message& m, std::size_t keep) {
  // Field by field rather than by assigning a fresh record: this runs twice
  // for every message a server handles.
  m.type = 0;
  m.fid = 0;
  m.tag = 0;
  m.msize = 0;
  empty(m.version, keep);
  m.oldtag = 0;
  empty(m.ename, keep);
  m.qid = Qid{};
  m.iounit = 0;
  m.aqid = Qid{};
  m.afid = 0;
  empty(m.uname, keep);
  empty(m.aname, keep);
  m.perm = FileMode{};
  empty(m.name, keep);
  m.mode = 0;
  m.newfid = 0;
  empty(m.wname, keep);
  empty(m.wqid, keep);
  m.offset = 0;
  m.count = 0;
  empty(m.data, keep);
  empty(m.stat, keep);
}

namespace {

// Measures `m` and writes it at `start` of `out`: appended, `out` then
// ending with it, or, Over what `out` holds there, `out` then holding at
// least the message from `start` on.  Gives the message's length.
template <bool Over>
[[gnu::always_inline]] inline Result<std::size_t, CodecError> encodeAt(const Message& m, Bytes& out,
                                                                       std::size_t start) {
  if (!knownType(m.type)) return CodecError{"invalid type"};
  wire::WireSizer s;
  s.u32(0);
  s.u8(m.type);
  s.u16(m.tag);
  body(s, m);
  if (!s.failed() && s.size() > 0xFFFFFFFFu) s.fail("message too large");
  if (s.failed()) return CodecError{std::string(s.error())};
  const std::size_t need = start + s.size();
  if (out.capacity() < need)
    out.reserve(std::max(need, 2 * out.capacity()));  // grows as appends do
  if constexpr (!Over) {
    out.resize(need - s.tailBytes());
  } else if (out.size() < need) {
    out.resize(need);
  }
  wire::WireWriter<Over> w(out, start);
  w.u32(static_cast<std::uint32_t>(s.size()));
  w.u8(m.type);
  w.u16(m.tag);
  body(w, m);
  return static_cast<std::size_t>(s.size());
}

}  // namespace

Result<void, CodecError> encodeMessageTo(const Message& m, Bytes& out) {
  Result<std::size_t, CodecError> r = encodeAt<false>(m, out, out.size());
  if (!r) return r.error();
  return {};
}

Result<std::size_t, CodecError> encodeMessageOver(const Message& m, Bytes& out) {
  return encodeAt<true>(m, out, 0);
}

Result<Bytes, CodecError> encodeMessage(const Message& m) {
  Bytes out;
  out.reserve(64 + m.data.size() + m.stat.size());
  Result<void, CodecError> r = encodeMessageTo(m, out);
  if (!r) return r.error();
  return out;
}

Result<Message, CodecError> decodeMessage(std::span<const std::uint8_t> bytes) {
  return decodeMessage(bytes, bytes.size());
}

Result<Message, CodecError> decodeMessage(std::span<const std::uint8_t> bytes,
                                          std::size_t bufferRoom) {
  Message m;
  Result<void, CodecError> r = decodeMessageInto(bytes, bufferRoom, m);
  if (!r) return r.error();
  return m;
}

namespace {

// Reads the frame in `bytes` into a record of either kind: its size, which
// must be that of `bytes`, a known type, the tag and the body, all of it
// and nothing past it.  A frame that fails is reported from where it
// failed; the caller then clears what was read.
template <class M>
bool readFrame(wire::WireReader& r, std::span<const std::uint8_t> bytes, std::size_t bufferRoom,
               M& m) {
  std::uint32_t size = 0;
  r.u32(size);
  if (!r.failed() && size != bytes.size()) r.fail();
  r.u8(m.type);
  r.u16(m.tag);
  if (!r.failed() && !knownType(m.type)) r.fail();
  if (!r.failed()) body(r, m);
  if (!r.failed() && r.remaining() != 0) r.fail();
  if (!r.failed()) return true;
  const std::size_t at = r.position();
  reportBadFcall(bytes.data() + at, bytes.size() - at, std::max(bufferRoom, bytes.size()) - at);
  return false;
}

}  // namespace

Result<void, CodecError> decodeMessageInto(std::span<const std::uint8_t> bytes,
                                           std::size_t bufferRoom, Message& m) {
  // The body below reads every field of its type into the record, letting
  // go of large storage as a reset would, so one that held a message of
  // the same type needs only its `count` reset, which no Twrite or Rread
  // body carries; one of another type has its fields reset first.  Builds
  // that check resets always reset.
  if (checkResets || bytes.size() < 5 || bytes[4] != m.type) {
    resetMessage(m);
  } else {
    m.count = 0;
  }
  wire::WireReader r(bytes, keptFieldStorage);
  if (!readFrame(r, bytes, bufferRoom, m)) {
    clearMessage(m);  // no partial record
    return CodecError{"malformed Fcall"};
  }
  return {};
}

Result<void, CodecError> decodeMessageView(std::span<const std::uint8_t> bytes,
                                           std::size_t bufferRoom, MessageView& m) {
  m.clear();
  wire::WireReader r(bytes);
  if (!readFrame(r, bytes, bufferRoom, m)) {
    m.clear();
    return CodecError{"malformed Fcall"};
  }
  return {};
}

std::string_view WireNames::operator[](std::size_t i) const {
  std::size_t at = 0;
  for (;; --i) {
    const std::size_t n = wire::littleEndian<std::uint16_t>(&bytes_[at]);
    if (i == 0) return {reinterpret_cast<const char*>(bytes_.data() + at + 2), n};
    at += 2 + n;
  }
}

Qid WireQids::operator[](std::size_t i) const {
  Qid q;
  wire::WireReader r(bytes_.subspan(i * qidBytes, qidBytes));
  r.qid(q);
  return q;
}

void MessageView::clear() { *this = MessageView{}; }

MessageView viewOf(const Message& m) {
  MessageView v;
  v.type = m.type;
  v.fid = m.fid;
  v.tag = m.tag;
  v.msize = m.msize;
  v.version = m.version;
  v.oldtag = m.oldtag;
  v.ename = m.ename;
  v.qid = m.qid;
  v.iounit = m.iounit;
  v.aqid = m.aqid;
  v.afid = m.afid;
  v.uname = m.uname;
  v.aname = m.aname;
  v.perm = m.perm;
  v.name = m.name;
  v.mode = m.mode;
  v.newfid = m.newfid;
  v.offset = m.offset;
  v.count = m.count;
  v.data = m.data;
  v.stat = m.stat;
  return v;
}

namespace {

template <class Entry>
Result<Entry, CodecError> decodeDir(std::span<const std::uint8_t> bytes) {
  wire::WireReader r(bytes);
  std::uint16_t size = 0;
  r.u16(size);
  if (r.failed() || size != r.remaining()) return CodecError{"malformed Dir"};
  Entry d;
  dirFields(r, d);
  if (r.failed() || r.remaining() != 0) return CodecError{"malformed Dir"};
  return d;
}

}  // namespace

Result<DirEntry, CodecError> decodeDirEntry(std::span<const std::uint8_t> bytes) {
  return decodeDir<DirEntry>(bytes);
}

Result<DirEntryView, CodecError> decodeDirEntryView(std::span<const std::uint8_t> bytes) {
  return decodeDir<DirEntryView>(bytes);
}

Result<Bytes, CodecError> encodeDirEntry(const DirEntry& d) {
  wire::WireSizer s;
  s.u16(0);
  dirFields(s, d);
  if (!s.failed() && s.size() - 2 > 0xFFFF) s.fail("stat too long");
  if (s.failed()) return CodecError{std::string(s.error())};
  Bytes out(s.size());
  wire::WireWriter<> w(out, 0);
  w.u16(static_cast<std::uint16_t>(s.size() - 2));
  dirFields(w, d);
  return out;
}

}  // namespace vardok
