// The transcript: the one-line text of a message.
//
// Every text is built in one std::string that is sized up front and then
// only appended to: no streams, no printf, no temporaries.  The functions
// keep no state; the permission-letter table is a constant.
#include "protocol/transcript.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>

#include "protocol/codec.h"

namespace vardok {
namespace {

using namespace std::string_view_literals;

constexpr char hexDigits[] = "0123456789abcdef";

// The data text looks at no more than this many bytes.
constexpr std::size_t dataCut = 64;

// Upper bounds of the texts that the transcript adds itself, for reserve().
constexpr std::size_t maxDecimal = 20;                           // 2^64-1
constexpr std::size_t maxQidText = 1 + 16 + 1 + 10 + 1 + 4 + 1;  // 34
constexpr std::size_t maxPermText = 6 + 2 + 9;                   // 17
// Everything of a dirText but its four strings: the quotes and labels, a qid,
// an octal mode of 32 bits ("0" and 11 digits) and five numbers.
constexpr std::size_t maxDirFixed = 64 + maxQidText + 12 + 5 * maxDecimal;
// The longest text of any message line around its strings, lists, qids,
// permission, data and stat texts (a Twrite with the largest numbers).
constexpr std::size_t maxLayout = 96;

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

// "%d": unsigned decimal, no leading zeros.
void appendDec(std::string& out, std::uint64_t v) {
  char buf[maxDecimal];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "%.16x": lower-case hexadecimal, zero-filled to exactly 16 digits.
void appendHex16(std::string& out, std::uint64_t v) {
  char buf[16];
  for (int i = 15; i >= 0; --i) {
    buf[i] = hexDigits[v & 0xF];
    v >>= 4;
  }
  out.append(buf, sizeof buf);
}

// "%#o": octal with one "0" in front, unless the value is 0 (then "0").
void appendAltOctal(std::string& out, std::uint32_t v) {
  out += '0';
  if (v == 0) return;
  char buf[11];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 8);
  out.append(buf, r.ptr);
}

void appendQid(std::string& out, const Qid& q) {
  out += '(';
  appendHex16(out, q.path);
  out += ' ';
  appendDec(out, q.vers);
  out += ' ';
  if (q.type & QTDIR) out += 'd';
  if (q.type & QTAPPEND) out += 'a';
  if (q.type & QTEXCL) out += 'l';
  if (q.type & QTAUTH) out += 'A';
  out += ')';
}

void appendPerm(std::string& out, FileMode perm) {
  bool groupHasLetter = false;
  for (const PermRow& row : permTable) {
    if (row.mask & perm.bits) {
      out += row.letter;
      groupHasLetter = true;
    }
    if (row.mask == 0) {
      if (!groupHasLetter) out += row.letter;
      groupHasLetter = false;
    }
  }
}

std::size_t dirTextSize(const DirEntry& d) {
  return maxDirFixed + d.name.size() + d.uid.size() + d.gid.size() + d.muid.size();
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '\'';
  out += s;
  out += '\'';
}

void appendDir(std::string& out, const DirEntry& d) {
  appendQuoted(out, d.name);
  out += ' ';
  appendQuoted(out, d.uid);
  out += ' ';
  appendQuoted(out, d.gid);
  out += ' ';
  appendQuoted(out, d.muid);
  out += " q "sv;
  appendQid(out, d.qid);
  out += " m "sv;
  appendAltOctal(out, d.mode.bits);
  out += " at "sv;
  appendDec(out, d.atime);
  out += " mt "sv;
  appendDec(out, d.mtime);
  out += " l "sv;
  appendDec(out, d.length);
  out += " t "sv;
  appendDec(out, d.type);
  out += " d "sv;
  appendDec(out, d.dev);
}

constexpr bool printable(std::uint8_t b) {
  return b == 0x00 || b == 0x09 || b == 0x0A || (b >= 0x20 && b <= 0x7F);
}

void appendData(std::string& out, std::span<const std::uint8_t> data) {
  const auto taken = data.first(std::min(data.size(), dataCut));
  if (std::all_of(taken.begin(), taken.end(), printable)) {
    out += '"';
    for (const std::uint8_t b : taken) {
      switch (b) {
        case '"': out += "\\\""sv; break;
        case '\\': out += "\\\\"sv; break;
        case '\t': out += "\\t"sv; break;
        case '\n': out += "\\n"sv; break;
        case 0x00: out += "\\x00"sv; break;
        case 0x7F: out += "\\x7f"sv; break;
        default: out += static_cast<char>(b); break;
      }
    }
    out += '"';
  } else {
    for (const std::uint8_t b : taken) {
      out += hexDigits[b >> 4];
      out += hexDigits[b & 0xF];
    }
  }
}

// At most 258 (quoted: two quotes, 64 bytes of up to four characters).
std::size_t dataTextSize(std::span<const std::uint8_t> data) {
  return 2 + std::min(data.size(), dataCut) * 4;
}

template <class List, class Each>
void appendList(std::string& out, const List& list, Each each) {
  out += '[';
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ' ';
    first = false;
    each(out, e);
  }
  out += ']';
}

// "<Type> tag %d": every line of a known type starts this way.
void lineStart(std::string& out, std::string_view typeName, std::uint16_t tag, std::size_t extra) {
  out.reserve(out.size() + maxLayout + extra);
  out += typeName;
  out += " tag "sv;
  appendDec(out, tag);
}

// Rstat and Twstat: decode `stat` once; the entry's text when it decodes,
// else the byte-count form.  The decode failure leaves no other trace.
using StatEntry = Result<DirEntry, CodecError>;

std::size_t statTextSize(const StatEntry& d) {
  return d ? 6 + dirTextSize(d.value()) : 7 + maxDecimal + 7;
}

void appendStat(std::string& out, const StatEntry& d, std::size_t statSize) {
  if (d) {
    out += " stat "sv;
    appendDir(out, d.value());
  } else {
    out += " stat("sv;
    appendDec(out, statSize);
    out += " bytes)"sv;
  }
}

// " uname %s aname %s", the close of the Tauth and Tattach lines.
void appendUserAndTree(std::string& out, const Message& m) {
  out += " uname "sv;
  out += m.uname;
  out += " aname "sv;
  out += m.aname;
}

}  // namespace

std::string qidText(const Qid& q) {
  std::string out;
  out.reserve(maxQidText);
  appendQid(out, q);
  return out;
}

std::string permText(FileMode perm) {
  std::string out;
  out.reserve(maxPermText);
  appendPerm(out, perm);
  return out;
}

std::string dirText(const DirEntry& d) {
  std::string out;
  out.reserve(dirTextSize(d));
  appendDir(out, d);
  return out;
}

std::string dataText(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(dataTextSize(data));
  appendData(out, data);
  return out;
}

std::string messageText(const Message* m) {
  if (m == nullptr) return std::string("<nil>");
  return messageText(*m);
}

void appendMessageText(std::string& out, const Message& m, DataText data) {
  switch (m.type) {
    case Tversion:
    case Rversion: {
      lineStart(out, m.type == Tversion ? "Tversion"sv : "Rversion"sv, m.tag, m.version.size());
      out += " msize "sv;
      appendDec(out, m.msize);
      out += " version '"sv;
      out += m.version;
      out += '\'';
      return;
    }
    case Tauth: {
      lineStart(out, "Tauth"sv, m.tag, m.uname.size() + m.aname.size());
      out += " afid "sv;
      appendDec(out, m.afid);
      appendUserAndTree(out, m);
      return;
    }
    case Rauth: {
      lineStart(out, "Rauth"sv, m.tag, maxQidText);
      out += " qid "sv;
      appendQid(out, m.aqid);
      return;
    }
    case Tattach: {
      lineStart(out, "Tattach"sv, m.tag, m.uname.size() + m.aname.size());
      out += " fid "sv;
      appendDec(out, m.fid);
      out += " afid "sv;
      appendDec(out, m.afid);
      appendUserAndTree(out, m);
      return;
    }
    case Rattach: {
      lineStart(out, "Rattach"sv, m.tag, maxQidText);
      out += " qid "sv;
      appendQid(out, m.qid);
      return;
    }
    case Rerror: {
      lineStart(out, "Rerror"sv, m.tag, m.ename.size());
      out += " ename "sv;
      out += m.ename;
      return;
    }
    case Tflush: {
      lineStart(out, "Tflush"sv, m.tag, 0);
      out += " oldtag "sv;
      appendDec(out, m.oldtag);
      return;
    }
    case Rflush: return lineStart(out, "Rflush"sv, m.tag, 0);
    case Twalk: {
      std::size_t names = 0;
      for (const std::string& n : m.wname) names += n.size() + 1;
      lineStart(out, "Twalk"sv, m.tag, names);
      out += " fid "sv;
      appendDec(out, m.fid);
      out += " newfid "sv;
      appendDec(out, m.newfid);
      out += " wname "sv;
      appendList(out, m.wname, [](std::string& o, const std::string& n) { o += n; });
      return;
    }
    case Rwalk: {
      lineStart(out, "Rwalk"sv, m.tag, m.wqid.size() * (maxQidText + 1));
      out += " wqid "sv;
      appendList(out, m.wqid, [](std::string& o, const Qid& q) { appendQid(o, q); });
      return;
    }
    case Topen: {
      lineStart(out, "Topen"sv, m.tag, 0);
      out += " fid "sv;
      appendDec(out, m.fid);
      out += " mode "sv;
      appendDec(out, m.mode);
      return;
    }
    case Ropen:
    case Rcreate: {
      lineStart(out, m.type == Ropen ? "Ropen"sv : "Rcreate"sv, m.tag, maxQidText);
      out += " qid "sv;
      appendQid(out, m.qid);
      out += " iouint "sv;  // the established spelling, kept for log readers
      appendDec(out, m.iounit);
      return;
    }
    case Tcreate: {
      lineStart(out, "Tcreate"sv, m.tag, m.name.size() + maxPermText);
      out += " fid "sv;
      appendDec(out, m.fid);
      out += " name "sv;
      out += m.name;
      out += " perm "sv;
      appendPerm(out, m.perm);
      out += " mode "sv;
      appendDec(out, m.mode);
      return;
    }
    case Tread: {
      lineStart(out, "Tread"sv, m.tag, 0);
      out += " fid "sv;
      appendDec(out, m.fid);
      out += " offset "sv;
      appendDec(out, m.offset);
      out += " count "sv;
      appendDec(out, m.count);
      return;
    }
    case Rread:
    case Twrite: {
      const bool shown = data == DataText::shown;
      lineStart(out, m.type == Rread ? "Rread"sv : "Twrite"sv, m.tag,
                shown ? 1 + dataTextSize(m.data) : 0);
      if (m.type == Twrite) {
        out += " fid "sv;
        appendDec(out, m.fid);
        out += " offset "sv;
        appendDec(out, m.offset);
      }
      // The number of bytes in data, whole and uncut; never the count field.
      out += " count "sv;
      appendDec(out, m.data.size());
      if (shown) {
        out += ' ';
        appendData(out, m.data);
      }
      return;
    }
    case Rwrite: {
      lineStart(out, "Rwrite"sv, m.tag, 0);
      out += " count "sv;
      appendDec(out, m.count);
      return;
    }
    case Tclunk:
    case Tremove:
    case Tstat: {
      const std::string_view name = m.type == Tclunk    ? "Tclunk"sv
                                    : m.type == Tremove ? "Tremove"sv
                                                        : "Tstat"sv;
      lineStart(out, name, m.tag, 0);
      out += " fid "sv;
      appendDec(out, m.fid);
      return;
    }
    case Rclunk: return lineStart(out, "Rclunk"sv, m.tag, 0);
    case Rremove: return lineStart(out, "Rremove"sv, m.tag, 0);
    case Rstat: {
      const StatEntry d = decodeDirEntry(m.stat);
      lineStart(out, "Rstat"sv, m.tag, statTextSize(d));
      appendStat(out, d, m.stat.size());
      return;
    }
    case Twstat: {
      const StatEntry d = decodeDirEntry(m.stat);
      lineStart(out, "Twstat"sv, m.tag, statTextSize(d));
      out += " fid "sv;
      appendDec(out, m.fid);
      appendStat(out, d, m.stat.size());
      return;
    }
    case Rwstat:
      return lineStart(out, "FidRwstat"sv, m.tag, 0);  // the established name, kept for log readers
    default: {
      // 106 (Terror) and every code outside 100..127.
      out += "unknown type "sv;
      appendDec(out, m.type);
      return;
    }
  }
}

std::string messageText(const Message& m, DataText data) {
  std::string out;
  appendMessageText(out, m, data);
  return out;
}

}  // namespace vardok
