// The transcript: the one-line text of a message.
//
// Every line is one `put` of its parts into a TextBuffer, which hands them
// to one std::string in few appends: literal text as it is, numbers in
// decimal, qids, permissions, data and lists in their own forms, and every
// string of the message escaped, so that no byte a peer chose can drive
// the terminal that shows the line.
// The functions keep no state; the permission-letter table is a constant.
#include "protocol/transcript.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocol/codec.h"

namespace vardok {
namespace {

using namespace std::string_view_literals;

constexpr char hexDigits[] = "0123456789abcdef";

// The data text looks at no more than this many bytes.
constexpr std::size_t dataCut = 64;

// The permission-letter table, walked in this order by
// permText.  A row whose mask is 0 closes a group and carries "-".
struct PermRow {
  std::uint32_t mask;
  char letter;
};

constexpr std::array<PermRow, 28> permTable{{
    {DMDIR, 'd'},        // 1
    {DMAPPEND, 'a'},     // 2
    {DMAUTH, 'A'},       // 3
    {DMDEVICE, 'D'},     // 4
    {DMSOCKET, 'S'},     // 5
    {DMNAMEDPIPE, 'P'},  // 6
    {0, '-'},            // 7
    {DMEXCL, 'l'},       // 8
    {DMSYMLINK, 'L'},    // 9
    {0, '-'},            // 10
    {0400, 'r'},         // 11
    {0, '-'},            // 12
    {0200, 'w'},         // 13
    {0, '-'},            // 14
    {0100, 'x'},         // 15
    {0, '-'},            // 16
    {040, 'r'},          // 17
    {0, '-'},            // 18
    {020, 'w'},          // 19
    {0, '-'},            // 20
    {010, 'x'},          // 21
    {0, '-'},            // 22
    {04, 'r'},           // 23
    {0, '-'},            // 24
    {02, 'w'},           // 25
    {0, '-'},            // 26
    {01, 'x'},           // 27
    {0, '-'},            // 28
}};

static_assert(std::count_if(permTable.begin(), permTable.end(),
                            [](const PermRow& r) { return r.mask == 0; }) == 11,
              "the permission table forms eleven groups");
static_assert(permTable.back().mask == 0, "the last row closes a group");

// A line as it is built: parts are copied into room on the stack and
// reach the caller's string in one append for every 256 bytes, instead of
// one growth check and copy call for each literal, number and letter.
// Whatever was added is in the string once flush() returns; a part
// longer than the room goes to the string directly, in order.
class TextBuffer {
 public:
  explicit TextBuffer(std::string& out) : out_(out) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  // A line may show a secret or a token (the client's token reply): no
  // copy of it stays behind on the stack.
  ~TextBuffer() { ::explicit_bzero(room_, sizeof room_); }

  void add(char c) {
    if (used_ == sizeof room_) flush();
    room_[used_++] = c;
  }
  void add(const char* p, std::size_t n) {
    if (n > sizeof room_ - used_) {
      flush();
      if (n > sizeof room_) return (void)out_.append(p, n);
    }
    std::memcpy(room_ + used_, p, n);
    used_ += n;
  }
  void add(std::string_view text) { add(text.data(), text.size()); }

  // Room for `n` bytes (at most the whole room), to be written in place
  // and then kept with advance().
  char* space(std::size_t n) {
    if (n > sizeof room_ - used_) flush();
    return room_ + used_;
  }
  void advance(std::size_t n) { used_ += n; }

  void flush() {
    out_.append(room_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  std::size_t used_ = 0;
  char room_[256];
};

// The bytes a terminal may act on: 00-1f and 7f, and c2, the first byte of
// a C1 control's UTF-8 form (c2 80 to c2 9f) and of plain characters.
constexpr std::array<bool, 256> escapeStart = [] {
  std::array<bool, 256> t{};
  for (std::size_t b = 0; b < 0x20; ++b) t[b] = true;
  t[0x7F] = true;
  t[0xC2] = true;
  return t;
}();

// The two-byte UTF-8 form of a C1 control, U+0080 to U+009F.
bool isC1(const std::uint8_t* p, const std::uint8_t* end) {
  return end - p >= 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
}

// The first byte at or after `p` that must be escaped, or `end`.
const std::uint8_t* nextToEscape(const std::uint8_t* p, const std::uint8_t* end) {
  for (;; ++p) {
    while (p != end && !escapeStart[*p]) ++p;
    if (p == end || *p != 0xC2 || isC1(p, end)) return p;
  }
}

void appendHexEscape(TextBuffer& out, std::uint8_t b) {
  const char esc[4] = {'\\', 'x', hexDigits[b >> 4], hexDigits[b & 0xF]};
  out.add(esc, sizeof esc);
}

void putEscaped(TextBuffer& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const auto* run = nextToEscape(p, end);  // bytes that need nothing go in one copy
    out.add(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
    if (run == end) return;
    const std::ptrdiff_t n = isC1(run, end) ? 2 : 1;
    for (p = run; p != run + n; ++p) appendHexEscape(out, *p);
  }
}

// The forms that `put` knows beyond literal text, strings and numbers.
struct AltOctal {  // "%#o": octal with one "0" in front; 0 is "0"
  std::uint32_t bits;
};
struct DataOf {  // " " and the data text of a Twrite or Rread, or nothing when hidden
  std::span<const std::uint8_t> bytes;
  DataText shown;
};
// Rstat and Twstat: the stat field decoded once; the entry's text when it
// decodes, else the byte-count form.  The decode failure leaves no other trace.
struct StatOf {
  Result<DirEntry, CodecError> entry;
  std::size_t size;
};

// Every part of a line goes through one of these.  They are declared before
// `put` so that it finds each of them, the ones that call `put` included.
template <std::size_t N>
void putOne(TextBuffer& out, const char (&literal)[N]);
void putOne(TextBuffer& out, const std::string& peer);
template <std::unsigned_integral N>
void putOne(TextBuffer& out, N v);
void putOne(TextBuffer& out, AltOctal v);
void putOne(TextBuffer& out, const Qid& q);
void putOne(TextBuffer& out, FileMode perm);
void putOne(TextBuffer& out, const DirEntry& d);
void putOne(TextBuffer& out, DataOf data);
void putOne(TextBuffer& out, const StatOf& s);
template <class T>
void putOne(TextBuffer& out, const std::vector<T>& list);

template <class... Parts>
void put(TextBuffer& out, const Parts&... parts) {
  (putOne(out, parts), ...);
}

template <std::size_t N>
void putOne(TextBuffer& out, const char (&literal)[N]) {
  out.add(literal, N - 1);
}

// Every std::string of a message or an entry came from a peer.
void putOne(TextBuffer& out, const std::string& peer) { putEscaped(out, peer); }

template <std::unsigned_integral N>
void putOne(TextBuffer& out, N v) {
  constexpr std::size_t most = 20;  // 2^64-1
  char* at = out.space(most);
  out.advance(static_cast<std::size_t>(std::to_chars(at, at + most, v).ptr - at));
}

void putOne(TextBuffer& out, AltOctal v) {
  out.add('0');
  if (v.bits == 0) return;
  char buf[11];
  const auto r = std::to_chars(buf, buf + sizeof buf, v.bits, 8);
  out.add(buf, static_cast<std::size_t>(r.ptr - buf));
}

// "(%.16x %d %s)": the path zero-filled to 16 hexadecimal digits, the
// version, and a letter for each of the four type bits that show.
void putOne(TextBuffer& out, const Qid& q) {
  char path[16];
  std::uint64_t v = q.path;
  for (int i = 15; i >= 0; --i, v >>= 4) path[i] = hexDigits[v & 0xF];
  out.add('(');
  out.add(path, sizeof path);
  put(out, " ", q.vers, " ");
  if (q.type & QTDIR) out.add('d');
  if (q.type & QTAPPEND) out.add('a');
  if (q.type & QTEXCL) out.add('l');
  if (q.type & QTAUTH) out.add('A');
  out.add(')');
}

void putOne(TextBuffer& out, FileMode perm) {
  bool groupHasLetter = false;
  for (const PermRow& row : permTable) {
    if (row.mask & perm.bits) {
      out.add(row.letter);
      groupHasLetter = true;
    }
    if (row.mask == 0) {
      if (!groupHasLetter) out.add(row.letter);
      groupHasLetter = false;
    }
  }
}

void putOne(TextBuffer& out, const DirEntry& d) {
  put(out, "'", d.name, "' '", d.uid, "' '", d.gid, "' '", d.muid, "' q ", d.qid, " m ",
      AltOctal{d.mode.bits}, " at ", d.atime, " mt ", d.mtime, " l ", d.length, " t ", d.type,
      " d ", d.dev);
}

constexpr bool printable(std::uint8_t b) {
  return b == 0x00 || b == 0x09 || b == 0x0A || (b >= 0x20 && b <= 0x7F);
}

// The data text keeps its own form: quoted with C-style escapes when the
// first 64 bytes are printable, else those bytes in hexadecimal.
void appendData(TextBuffer& out, std::span<const std::uint8_t> data) {
  const auto taken = data.first(std::min(data.size(), dataCut));
  if (!std::all_of(taken.begin(), taken.end(), printable)) {
    for (const std::uint8_t b : taken) {
      out.add(hexDigits[b >> 4]);
      out.add(hexDigits[b & 0xF]);
    }
    return;
  }
  out.add('"');
  for (const std::uint8_t b : taken) {
    switch (b) {
      case '"': out.add("\\\""sv); break;
      case '\\': out.add("\\\\"sv); break;
      case '\t': out.add("\\t"sv); break;
      case '\n': out.add("\\n"sv); break;
      case 0x00: out.add("\\x00"sv); break;
      case 0x7F: out.add("\\x7f"sv); break;
      default: out.add(static_cast<char>(b)); break;
    }
  }
  out.add('"');
}

void putOne(TextBuffer& out, DataOf data) {
  if (data.shown == DataText::hidden) return;
  out.add(' ');
  appendData(out, data.bytes);
}

void putOne(TextBuffer& out, const StatOf& s) {
  if (s.entry) return put(out, " stat ", s.entry.value());
  put(out, " stat(", s.size, " bytes)");
}

// "[", the elements one blank apart, "]".
template <class T>
void putOne(TextBuffer& out, const std::vector<T>& list) {
  out.add('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.add(' ');
    putOne(out, list[i]);
  }
  out.add(']');
}

// One statement per type, in the order of the type codes.  "iouint" and
// "FidRwstat" are the established spellings, kept for log readers.
void putMessage(TextBuffer& out, const Message& m, DataText data) {
  const auto stat = [&m] { return StatOf{decodeDirEntry(m.stat), m.stat.size()}; };
  const DataOf shown{m.data, data};
  // Rread and Twrite count the bytes in data, whole and uncut; never the count field.
  switch (m.type) {
    case Tversion:
      return put(out, "Tversion tag ", m.tag, " msize ", m.msize, " version '", m.version, "'");
    case Rversion:
      return put(out, "Rversion tag ", m.tag, " msize ", m.msize, " version '", m.version, "'");
    case Tauth:
      return put(out, "Tauth tag ", m.tag, " afid ", m.afid, " uname ", m.uname, " aname ",
                 m.aname);
    case Rauth: return put(out, "Rauth tag ", m.tag, " qid ", m.aqid);
    case Tattach:
      return put(out, "Tattach tag ", m.tag, " fid ", m.fid, " afid ", m.afid, " uname ", m.uname,
                 " aname ", m.aname);
    case Rattach: return put(out, "Rattach tag ", m.tag, " qid ", m.qid);
    case Rerror: return put(out, "Rerror tag ", m.tag, " ename ", m.ename);
    case Tflush: return put(out, "Tflush tag ", m.tag, " oldtag ", m.oldtag);
    case Rflush: return put(out, "Rflush tag ", m.tag);
    case Twalk:
      return put(out, "Twalk tag ", m.tag, " fid ", m.fid, " newfid ", m.newfid, " wname ",
                 m.wname);
    case Rwalk: return put(out, "Rwalk tag ", m.tag, " wqid ", m.wqid);
    case Topen: return put(out, "Topen tag ", m.tag, " fid ", m.fid, " mode ", m.mode);
    case Ropen: return put(out, "Ropen tag ", m.tag, " qid ", m.qid, " iouint ", m.iounit);
    case Tcreate:
      return put(out, "Tcreate tag ", m.tag, " fid ", m.fid, " name ", m.name, " perm ", m.perm,
                 " mode ", m.mode);
    case Rcreate: return put(out, "Rcreate tag ", m.tag, " qid ", m.qid, " iouint ", m.iounit);
    case Tread:
      return put(out, "Tread tag ", m.tag, " fid ", m.fid, " offset ", m.offset, " count ",
                 m.count);
    case Rread: return put(out, "Rread tag ", m.tag, " count ", m.data.size(), shown);
    case Twrite:
      return put(out, "Twrite tag ", m.tag, " fid ", m.fid, " offset ", m.offset, " count ",
                 m.data.size(), shown);
    case Rwrite: return put(out, "Rwrite tag ", m.tag, " count ", m.count);
    case Tclunk: return put(out, "Tclunk tag ", m.tag, " fid ", m.fid);
    case Rclunk: return put(out, "Rclunk tag ", m.tag);
    case Tremove: return put(out, "Tremove tag ", m.tag, " fid ", m.fid);
    case Rremove: return put(out, "Rremove tag ", m.tag);
    case Tstat: return put(out, "Tstat tag ", m.tag, " fid ", m.fid);
    case Rstat: return put(out, "Rstat tag ", m.tag, stat());
    case Twstat: return put(out, "Twstat tag ", m.tag, " fid ", m.fid, stat());
    case Rwstat: return put(out, "FidRwstat tag ", m.tag);
    default: return put(out, "unknown type ", m.type);  // 106 (Terror), and outside 100..127
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  TextBuffer buffer(out);
  putEscaped(buffer, text);
  buffer.flush();
}

std::string escapedText(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

std::string qidText(const Qid& q) {
  std::string out;
  TextBuffer buffer(out);
  putOne(buffer, q);
  buffer.flush();
  return out;
}

std::string permText(FileMode perm) {
  std::string out;
  TextBuffer buffer(out);
  putOne(buffer, perm);
  buffer.flush();
  return out;
}

std::string dirText(const DirEntry& d) {
  std::string out;
  TextBuffer buffer(out);
  putOne(buffer, d);
  buffer.flush();
  return out;
}

std::string dataText(std::span<const std::uint8_t> data) {
  std::string out;
  TextBuffer buffer(out);
  appendData(buffer, data);
  buffer.flush();
  return out;
}

std::string messageText(const Message* m) {
  if (m == nullptr) return std::string("<nil>");
  return messageText(*m);
}

void appendMessageText(std::string& out, const Message& m, DataText data) {
  TextBuffer buffer(out);
  putMessage(buffer, m, data);
  buffer.flush();
}

std::string messageText(const Message& m, DataText data) {
  std::string out;
  appendMessageText(out, m, data);
  return out;
}

}  // namespace vardok
