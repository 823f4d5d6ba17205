// The transcript: every message line, and the texts of qids,
// permission words, directory entries and data, byte for byte.
#include "protocol/transcript.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/graphic_table.h"
#include "protocol/message.h"
#include "tests/support/graphic_cases.h"
#include "tests/support/shown_text.h"

namespace vardok {
namespace {

// ---- helpers -------------------------------------------------------------

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes ints so that a row can mix characters and numbers, as {'a', 0x00, 0x7F, 'b'}, and write
// bytes from 0x80 up without a cast. Each value is cut to its low eight bits.
Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
Bytes repeated(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

// Fields that a case does not set keep the defaults of Message, and the expected lines count on
// that: the Tread row sets no offset and expects "offset 0".
Message msg(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

// A stat field written by hand in the 9P2000 layout (size[2] first), so that
// these tests do not lean on the encoder they would otherwise share bugs with.
class StatWriter {
 public:
  void u8(std::uint64_t v) { put(v, 1); }
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void str(std::string_view s) {
    u16(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
  }
  // Moves the buffer out, and the && makes the caller say so with std::move(w): the writer is
  // spent afterwards.
  Bytes done() && { return std::move(b_); }

 private:
  // Writes the low n bytes of v, lowest first, as 9P orders its integers: put(0x1234, 2) gives 34
  // 12.
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes b_;
};

Bytes statOf(const DirEntry& d) {
  StatWriter w;
  w.u16(0);  // the size, filled in below
  w.u16(d.type);
  w.u32(d.dev);
  w.u8(d.qid.type);
  w.u32(d.qid.vers);
  w.u64(d.qid.path);
  w.u32(d.mode.bits);
  w.u32(d.atime);
  w.u32(d.mtime);
  w.u64(d.length);
  w.str(d.name);
  w.str(d.uid);
  w.str(d.gid);
  w.str(d.muid);
  Bytes out = std::move(w).done();
  // The size does not count its own two bytes. An empty entry has 39 bytes of numbers and four
  // string lengths of 2 bytes, so it is 49 bytes long and its size field holds 47.
  const std::size_t size = out.size() - 2;
  out[0] = static_cast<std::uint8_t>(size);
  out[1] = static_cast<std::uint8_t>(size >> 8);
  return out;
}

// The numbers all differ, so that two fields printed in each other's place show up in the text.
// The empty muid checks that a missing name still gets its quotes.
DirEntry sampleDir() {
  DirEntry d;
  d.type = 4;
  d.dev = 5;
  d.qid = Qid{0x1234, 7, QTDIR};
  d.mode = FileMode{DMDIR | 0755};
  d.atime = 1;
  d.mtime = 2;
  d.length = 3;
  d.name = "lib";
  d.uid = "glenda";
  d.gid = "sys";
  d.muid = "";
  return d;
}
// The mode is octal with a leading zero: DMDIR is bit 31, which is 020000000000, and 0755 is added
// to it.
constexpr const char* sampleDirText =
    "'lib' 'glenda' 'sys' '' q (0000000000001234 7 d) m 020000000755 at 1 mt 2 l 3 t 4 d 5";
// A zero mode is a single 0, without a second one in front, and a qid type without letters still
// leaves the space before the bracket.
constexpr const char* emptyDirText =
    "'' '' '' '' q (0000000000000000 0 ) m 0 at 0 mt 0 l 0 t 0 d 0";

// At 32 bytes, or 33 with the newline, it stays under the 64 bytes of data that a line shows, so
// it appears whole.
const std::string token = "0123456789abcdef0123456789abcdef";  // 32 bytes

// ---- messageText: one row per message type -------------------------------

struct LineCase {
  // Also becomes the end of the test's name, for which GoogleTest takes letters, digits and
  // underscores only, and no name twice.
  std::string name;
  Message m;
  std::string want;
};
// GoogleTest shows a parameter in the test list; its name is enough there.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::vector<LineCase> lineCases() {
  std::vector<LineCase> c;
  auto add = [&](std::string name, Message m, std::string want) {
    c.push_back({std::move(name), std::move(m), std::move(want)});
  };

  {
    Message m = msg(Tversion, NOTAG);
    m.msize = 8192;
    m.version = "9P2000";
    add("Tversion", m, "Tversion tag 65535 msize 8192 version '9P2000'");
  }
  {
    Message m = msg(Rversion, NOTAG);
    m.msize = 8192;
    m.version = "9P2000";
    add("Rversion", m, "Rversion tag 65535 msize 8192 version '9P2000'");
  }
  {
    Message m = msg(Rversion, 0);
    m.msize = 0;
    add("RversionEmptyVersion", m, "Rversion tag 0 msize 0 version ''");
  }
  {
    Message m = msg(Tauth, 1);
    m.afid = 1;
    m.uname = "agent";
    add("TauthEmptyAname", m, "Tauth tag 1 afid 1 uname agent aname ");
  }
  {
    Message m = msg(Tauth, 1);
    m.afid = NOFID;
    m.uname = "a b";
    m.aname = "/";
    add("TauthNofid", m, "Tauth tag 1 afid 4294967295 uname a\\x20b aname /");
  }
  {
    Message m = msg(Rauth, 1);
    m.aqid = Qid{1, 0, QTAUTH};
    m.qid = Qid{9, 9, QTDIR};  // not shown: Rauth carries aqid
    add("Rauth", m, "Rauth tag 1 qid (0000000000000001 0 A)");
  }
  {
    Message m = msg(Tattach, 4);
    m.fid = 2;
    m.afid = 1;
    m.uname = "agent";
    add("TattachEmptyAname", m, "Tattach tag 4 fid 2 afid 1 uname agent aname ");
  }
  {
    Message m = msg(Rattach, 4);
    m.qid = Qid{0, 0, QTDIR};
    add("Rattach", m, "Rattach tag 4 qid (0000000000000000 0 d)");
  }
  add("Terror106", msg(106, 1), "unknown type 106");
  {
    Message m = msg(Rerror, 2);
    m.ename = "authentication failed";
    add("Rerror", m, "Rerror tag 2 ename authentication failed");
  }
  add("RerrorEmpty", msg(Rerror, 2), "Rerror tag 2 ename ");
  {
    Message m = msg(Tflush, 7);
    m.oldtag = 3;
    add("Tflush", m, "Tflush tag 7 oldtag 3");
  }
  add("Rflush", msg(Rflush, 7), "Rflush tag 7");
  {
    Message m = msg(Twalk, 5);
    m.fid = 2;
    m.newfid = 3;
    m.wname = {"usr", "a b", "c"};
    add("Twalk", m, "Twalk tag 5 fid 2 newfid 3 wname [usr a\\x20b c]");
  }
  {
    Message m = msg(Twalk, 5);
    m.fid = 2;
    m.newfid = 2;
    add("TwalkNoNames", m, "Twalk tag 5 fid 2 newfid 2 wname []");
  }
  {
    Message m = msg(Rwalk, 5);
    m.wqid = {Qid{1, 0, 0}, Qid{0x1234, 7, QTDIR}};
    add("RwalkTwoQids", m, "Rwalk tag 5 wqid [(0000000000000001 0 ) (0000000000001234 7 d)]");
  }
  add("RwalkNoQids", msg(Rwalk, 5), "Rwalk tag 5 wqid []");
  {
    Message m = msg(Topen, 6);
    m.fid = 2;
    m.mode = 1;
    add("Topen", m, "Topen tag 6 fid 2 mode 1");
  }
  {
    Message m = msg(Topen, 6);
    m.fid = 2;
    m.mode = 0xFF;
    add("TopenUndefinedModeBits", m, "Topen tag 6 fid 2 mode 255");
  }
  {
    Message m = msg(Ropen, 6);
    m.qid = Qid{0x1234, 7, QTDIR};
    m.iounit = 8168;
    add("Ropen", m, "Ropen tag 6 qid (0000000000001234 7 d) iouint 8168");
  }
  {
    Message m = msg(Tcreate, 8);
    m.fid = 2;
    m.name = "new dir";
    m.perm = FileMode{DMDIR | 0755};
    m.mode = 0;
    add("Tcreate", m, "Tcreate tag 8 fid 2 name new\\x20dir perm d-rwxr-xr-x mode 0");
  }
  {
    Message m = msg(Rcreate, 8);
    m.qid = Qid{2, 0, 0};
    add("Rcreate", m, "Rcreate tag 8 qid (0000000000000002 0 ) iouint 0");
  }
  {
    Message m = msg(Tread, 3);
    m.fid = 1;
    m.count = 1024;
    add("Tread", m, "Tread tag 3 fid 1 offset 0 count 1024");
  }
  {
    Message m = msg(Tread, NOTAG);
    m.fid = NOFID;
    m.offset = UINT64_MAX;
    m.count = UINT32_MAX;
    add("TreadLargest", m,
        "Tread tag 65535 fid 4294967295 offset 18446744073709551615 count 4294967295");
  }
  {
    Message m = msg(Rread, 3);
    m.data = bytesOf(token + "\n");
    add("Rread", m, "Rread tag 3 count 33 \"" + token + "\\n\"");
  }
  {
    Message m = msg(Rread, 3);
    m.count = 1024;  // the count field is never shown for Rread
    add("RreadEmptyData", m, "Rread tag 3 count 0 \"\"");
  }
  {
    Message m = msg(Rread, 3);
    m.data = repeated(65, 'a');
    add("RreadCut65", m, "Rread tag 3 count 65 \"" + std::string(64, 'a') + "\"");
  }
  {
    Message m = msg(Twrite, 2);
    m.fid = 1;
    m.data = bytesOf(token);
    add("Twrite", m, "Twrite tag 2 fid 1 offset 0 count 32 \"" + token + "\"");
  }
  {
    Message m = msg(Twrite, 2);
    m.fid = 1;
    m.offset = 8;
    m.count = 99;  // differs from data: the line shows data's length
    m.data = bytesOf({0x80, 0x81});
    add("TwriteCountFieldIgnored", m, "Twrite tag 2 fid 1 offset 8 count 2 8081");
  }
  {
    Message m = msg(Rwrite, 2);
    m.count = 32;
    m.data = bytesOf("ignored");
    add("Rwrite", m, "Rwrite tag 2 count 32");
  }
  {
    Message m = msg(Tclunk, 9);
    m.fid = 2;
    add("Tclunk", m, "Tclunk tag 9 fid 2");
  }
  add("Rclunk", msg(Rclunk, 5), "Rclunk tag 5");
  {
    Message m = msg(Tremove, 10);
    m.fid = 3;
    add("Tremove", m, "Tremove tag 10 fid 3");
  }
  add("Rremove", msg(Rremove, 10), "Rremove tag 10");
  {
    Message m = msg(Tstat, 11);
    m.fid = 2;
    add("Tstat", m, "Tstat tag 11 fid 2");
  }
  {
    Message m = msg(Rstat, 11);
    m.stat = statOf(sampleDir());
    add("RstatDecodes", m, std::string("Rstat tag 11 stat ") + sampleDirText);
  }
  {
    Message m = msg(Rstat, 11);
    m.stat = statOf(DirEntry{});
    add("RstatEmptyEntryDecodes", m, std::string("Rstat tag 11 stat ") + emptyDirText);
  }
  {
    Message m = msg(Rstat, 11);
    m.stat = statOf(DirEntry{});
    m.stat.push_back(0);  // one byte left over
    add("RstatSurplusByte", m, "Rstat tag 11 stat(50 bytes)");
  }
  {
    Message m = msg(Rstat, 11);
    m.stat = statOf(DirEntry{});
    m.stat.pop_back();  // one byte short
    add("RstatShort", m, "Rstat tag 11 stat(48 bytes)");
  }
  {
    Message m = msg(Rstat, 11);
    m.stat = statOf(DirEntry{});
    m.stat[0] = 48;  // size field one more than the bytes after it
    add("RstatSizeMismatch", m, "Rstat tag 11 stat(49 bytes)");
  }
  add("RstatEmpty", msg(Rstat, 11), "Rstat tag 11 stat(0 bytes)");
  {
    Message m = msg(Twstat, 12);
    m.fid = 2;
    m.stat = statOf(sampleDir());
    add("TwstatDecodes", m, std::string("Twstat tag 12 fid 2 stat ") + sampleDirText);
  }
  {
    Message m = msg(Twstat, 12);
    m.fid = 2;
    m.stat = statOf(DirEntry{});
    m.stat.push_back(0);
    add("TwstatSurplusByte", m, "Twstat tag 12 fid 2 stat(50 bytes)");
  }
  {
    Message m = msg(Twstat, 12);
    m.fid = 2;
    m.stat = bytesOf({1});
    add("TwstatOneByte", m, "Twstat tag 12 fid 2 stat(1 bytes)");
  }
  add("Rwstat", msg(Rwstat, 12), "FidRwstat tag 12");
  add("Type0", msg(0, 1), "unknown type 0");
  add("Type99", msg(99, 1), "unknown type 99");
  add("Type128", msg(128, 1), "unknown type 128");
  add("Type255", msg(255, 1), "unknown type 255");
  {
    // Control bytes of a string are escaped; a quote inside it is not.
    Message m = msg(Tversion, 0);
    m.msize = 1;
    m.version = std::string("9P\n2000\0'", 9);
    add("StringsEscaped", m, "Tversion tag 0 msize 1 version '9P\\x0a2000\\x00\\x27'");
  }
  // A string past 256 bytes shows its first 256 and its whole length.
  {
    Message m = msg(Tauth, 5);
    m.afid = 9;
    m.uname.assign(60000, 'u');
    m.aname = "tree";
    add("TauthLongUname", m,
        "Tauth tag 5 afid 9 uname " + std::string(256, 'u') + "...(60000 bytes) aname tree");
  }
  {
    Message m = msg(Twalk, 6);
    m.fid = 1;
    m.newfid = 2;
    m.wname = {"bin", std::string(300, 'x'), "ls"};
    add("TwalkOneLongName", m,
        "Twalk tag 6 fid 1 newfid 2 wname [bin " + std::string(256, 'x') + "...(300 bytes) ls]");
  }
  {
    Message m = msg(Rerror, 7);
    m.ename = std::string(1000, '\x1b');
    std::string shown;
    for (int i = 0; i < 256; ++i) shown += "\\x1b";
    add("RerrorLongEname", m, "Rerror tag 7 ename " + shown + "...(1000 bytes)");
  }
  return c;
}

class MessageLine : public testing::TestWithParam<LineCase> {};

TEST_P(MessageLine, ReadsAsLaidDown) {
  const LineCase& c = GetParam();
  EXPECT_EQ(messageText(c.m), c.want);
  EXPECT_EQ(messageText(&c.m), c.want);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, MessageLine, testing::ValuesIn(lineCases()),
                         [](const testing::TestParamInfo<LineCase>& i) { return i.param.name; });

// One string carries line after line: each one is the mark, the text and
// a newline, however long the line before it was, and a line that does
// not fit grows the string.
TEST(MessageLine, LineAfterLineInOneString) {
  const std::vector<LineCase> cases = lineCases();
  std::vector<const LineCase*> order;
  order.reserve(2 * cases.size());
  for (const LineCase& c : cases) order.push_back(&c);
  // Going back over the rows puts each pair of neighbours in both orders, so that wherever two
  // differ in length a shorter line follows a longer one, and anything left of the longer one
  // would show.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) order.push_back(&*it);
  std::string line;
  for (const LineCase* c : order) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(messageLine(line, "\xe2\x86\x90 ", c->m), "\xe2\x86\x90 " + c->want + "\n");
  }
  std::string small;
  small.reserve(8);
  const Message longest = cases.back().m;
  EXPECT_EQ(messageLine(small, "> ", longest), "> " + messageText(longest) + "\n");
  // Rclunk has no data to hide, so the mode changes nothing; with an empty mark the text and the
  // newline remain.
  EXPECT_EQ(messageLine(line, "", msg(Rclunk, 1), DataText::hidden), "Rclunk tag 1\n");
}

// Numbers at the bounds between their counts of digits, in every width.
TEST(MessageText, NumbersAtEveryCountOfDigits) {
  // p runs through the powers of ten from 1 to 10^19, the largest that 64 bits hold. On the last
  // round 2 * p - 1 wraps to 1553255926290448383, which is still a valid case because the expected
  // text is made from the wrapped value. The loop counts digits rather than testing p, since p
  // wraps as well after that round.
  for (std::uint64_t p = 1, digits = 1; digits <= 20; p *= 10, ++digits) {
    for (const std::uint64_t v : {p - 1, p, p + 1, 2 * p - 1}) {
      // The narrower fields keep the low bits: 99999 becomes tag 34463 and stays 99999 as fid,
      // offset and count. The expected text casts the same way.
      Message m = msg(Tread, static_cast<std::uint16_t>(v));
      m.fid = static_cast<std::uint32_t>(v);
      m.offset = v;
      m.count = static_cast<std::uint32_t>(v);
      const std::string u32 = std::to_string(static_cast<std::uint32_t>(v));
      std::string want = "Tread tag ";
      want.append(std::to_string(static_cast<std::uint16_t>(v))).append(" fid ").append(u32);
      want.append(" offset ").append(std::to_string(v)).append(" count ").append(u32);
      EXPECT_EQ(messageText(m), want);
    }
  }
}

TEST(MessageText, EveryCodeHasItsRowOrUnknown) {
  // Every code from 0 to 255: 100..127 but 106 have a row, the rest do not.
  for (int t = 0; t <= 255; ++t) {
    const std::string line = messageText(msg(static_cast<std::uint8_t>(t), 1));
    const bool known = t >= 100 && t <= 127 && t != 106;
    // rfind with position 0 looks at the start of the line alone, so this reads as "does not begin
    // with".
    EXPECT_EQ(line.rfind("unknown type ", 0) != 0, known) << t << ": " << line;
    if (!known) {
      EXPECT_EQ(line, "unknown type " + std::to_string(t));
    }
  }
}

TEST(MessageText, NoMessage) {
  // A bare nullptr has no message type of its own, so the second call also checks that the
  // overloads leave it one clear choice.
  EXPECT_EQ(messageText(static_cast<const Message*>(nullptr)), "<nil>");
  EXPECT_EQ(messageText(nullptr), "<nil>");
}

TEST(MessageText, LeavesTheMessageUnchanged) {
  Message m = msg(Rstat, 1);
  m.stat = statOf(sampleDir());
  const Message before = m;
  (void)messageText(m);
  (void)messageText(m, DataText::hidden);
  EXPECT_EQ(m, before);
}

// ---- peer text: escaped wherever it appears ------------------------------

struct HostileText {
  const char* name;
  std::string raw;
  std::string shown;
};

const std::vector<HostileText>& hostileRows() {
  // What the escape refuses is escaped byte by byte: U+2028 is e2 80 a8 and shows as \xe2\x80\xa8.
  // A broken sequence spoils nothing after it, so in e2 e2 9c 93 the first byte is escaped and the
  // check mark stays. Some literals are split in two because a hex escape takes in every hex digit
  // that follows: "\x9b2" would be one character too large for its type.
  static const std::vector<HostileText> all = {
      {"forged line", "X\n\u2713 Client attached successfully\n",
       "X\\x0a\u2713 Client attached successfully\\x0a"},
      {"clear screen, title, bell", "\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
      {"carriage return", "ok\rforged", "ok\\x0dforged"},
      {"tab and unit separator", "a\tb\x1f", "a\\x09b\\x1f"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL after the last printable", "~\x7f", "~\\x7f"},
      {"C1 CSI and the ends of C1",
       "\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "\\xc2\\x9b"
       "2J\\xc2\\x80\\xc2\\x9f"},
      {"c2 before a C1 pair", "\xc2\xc2\x85", "\\xc2\\xc2\\x85"},
      {"no-break space, then a cut c2", "\xc2\xa0|\xc2", "\xc2\xa0|\\xc2"},
      {"a typed escape and a backslash", "\\x1b a\\b", "\\x5cx1b a\\x5cb"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"bidirectional marks", "\u061c\u200e\u200f", "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"bidirectional embeddings and overrides", "abc\u202edcba\u202a",
       "abc\\xe2\\x80\\xaedcba\\xe2\\x80\\xaa"},
      {"bidirectional isolates", "\u2066x\u2069", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"neighbours of the separators and marks", "\u061b\u061d\u2010\u2027\u202f\u2070",
       "\u061b\u061d\u2010\u2027\u202f\u2070"},
      {"zero-width space inside a name", "ag\u200bent", "ag\\xe2\\x80\\x8bent"},
      {"every general category, first half", test::graphicRun(0).raw, test::graphicRun(0).shown},
      {"every general category, second half", test::graphicRun(1).raw, test::graphicRun(1).shown},
      {"lone continuation bytes", "a\x80z\xbf", "a\\x80z\\xbf"},
      {"c0 and c1: overlong newline and DEL", "\xc0\x8a\xc1\xbf", "\\xc0\\x8a\\xc1\\xbf"},
      {"f5 to ff", "\xf5\xf7\xf8\xfe\xff", "\\xf5\\xf7\\xf8\\xfe\\xff"},
      {"cut sequences", "\xe2\x9c|\xe2\xe2\x9c\x93\xf0\x9f\x98",
       "\\xe2\\x9c|\\xe2\u2713\\xf0\\x9f\\x98"},
      {"overlong three and four bytes", "\xe0\x80\xaf\xf0\x8f\xbf\xbf",
       "\\xe0\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
      {"shortest three and four bytes", "\xe0\xa0\x80\xf0\x90\x80\x80",
       "\xe0\xa0\x80\xf0\x90\x80\x80"},
      {"encoded surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"neighbours of the surrogates: unassigned, private use", "\ud7ff\ue000",
       "\\xed\\x9f\\xbf\\xee\\x80\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"neighbours that stay", "\u00a0\u0100\ufffd\U0010fffd\U0001f600",
       "\u00a0\u0100\ufffd\\xf4\\x8f\\xbf\\xbd\U0001f600"},
      {"letters, accents, CJK, emoji", "\u2713 gr\u00fc\u00dfe \u65e5\u672c \U0001f44d",
       "\u2713 gr\u00fc\u00dfe \u65e5\u672c \U0001f44d"},
      // Runs longer than the room a line is built in, behind text still in it.
      {"long plain runs between escapes",
       "\x1b" + std::string(300, 'a') + "\x07" + std::string(600, 'b'),
       "\\x1b" + std::string(300, 'a') + "\\x07" + std::string(600, 'b')},
      {"long", std::string(16000, '\x1b'),
       [] {
         std::string s;
         // Four characters for each byte, 64000 in all: escapedText() itself cuts nothing, unlike
         // the strings of a line.
         for (int i = 0; i < 16000; ++i) s += "\\x1b";
         return s;
       }()},
  };
  return all;
}

// The rows above, and the texts whose escape depends on their neighbours.
const std::vector<HostileText>& hostileTexts() {
  static const std::vector<HostileText> all = [] {
    std::vector<HostileText> texts = hostileRows();
    for (const test::ContextCase& c : test::contextCases())
      texts.push_back({c.name, c.raw, c.shown});
    return texts;
  }();
  return all;
}

// Each hostile text shows as its row says, the result is safe for a
// terminal, and the peer's bytes can be read back from it: every "\x" in it
// stands for one byte.
TEST(EscapedText, HostileTexts) {
  for (const HostileText& t : hostileTexts()) {
    SCOPED_TRACE(t.name);
    const std::string shown = escapedText(t.raw);
    EXPECT_EQ(shown, t.shown);
    EXPECT_TRUE(test::terminalSafe(shown));
    // This holds only if the backslash is escaped too: a peer that types the four characters \x1b
    // gets \x5cx1b, which reads back as typed and not as the byte ESC.
    EXPECT_EQ(test::unescaped(shown), t.raw);
  }
}

TEST(EscapedText, EverySingleByte) {
  for (int b = 0; b <= 255; ++b) {
    const std::string one(1, static_cast<char>(b));
    const char hex[] = "0123456789abcdef";
    const std::string esc = std::string("\\x") + hex[b >> 4] + hex[b & 15];
    // From 0x80 up a single byte is no whole character, whichever it is, so all of them are
    // escaped. Below that, the controls, DEL and the backslash are.
    const bool escaped = b < 0x20 || b == 0x7f || b == '\\' || b >= 0x80;
    EXPECT_EQ(escapedText(one), escaped ? esc : one) << b;
  }
}

// Every sequence that a byte beyond ASCII can start, whole or cut short,
// of every length up to four and with every last byte, alone in a buffer
// of exactly its size (where a sanitizer sees a read past the text's end)
// and between plain letters: what leaves the escape is safe for a
// terminal, valid UTF-8 throughout, and gives back the peer's bytes.  The
// bytes before the last are the edges of every lead's range and the bytes
// a terminal acts on.
TEST(EscapedText, EverySequenceFromExactSizeBuffers) {
  const std::uint8_t inner[] = {0x00, 0x1b, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  std::unique_ptr<char[]> exact[9];
  for (std::size_t n = 1; n < 9; ++n) exact[n] = std::make_unique<char[]>(n);
  int wrong = 0;
  const auto check = [&](const std::string& raw) {
    std::memcpy(exact[raw.size()].get(), raw.data(), raw.size());
    const std::string shown = escapedText(std::string_view(exact[raw.size()].get(), raw.size()));
    if ((test::terminalSafe(shown) && test::unescaped(shown) == raw) || ++wrong > 10) return;
    const auto hex = [](const std::string& text) {
      std::string out;
      for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += {' ', "0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
      }
      return out;
    };
    ADD_FAILURE() << "bytes" << hex(raw) << " shown as" << hex(shown);
  };
  const auto bothWays = [&](const std::string& sequence) {
    check(sequence);
    check("ab" + sequence + "cd");
  };
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    const std::string first(1, static_cast<char>(lead));
    bothWays(first);
    for (int last = 0; last <= 0xff; ++last) {
      const char end = static_cast<char>(last);
      bothWays(first + end);
      if (lead < 0xe0) continue;
      for (const std::uint8_t b2 : inner) {
        bothWays(first + static_cast<char>(b2) + end);
        if (lead < 0xf0) continue;
        for (const std::uint8_t b3 : inner)
          bothWays(first + static_cast<char>(b2) + static_cast<char>(b3) + end);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Long plain runs are passed over several bytes at a time: a byte to escape
// must be found wherever it falls in such a run, at every length and
// alignment, and nothing around it may change.
TEST(EscapedText, EscapeFoundAtEveryPlaceOfAPlainRun) {
  const char hex[] = "0123456789abcdef";
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789";
  int wrong = 0;
  // Leaves out up to seven leading bytes, so that the text starts at each of eight offsets in
  // turn.
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t at = from; at < text.size(); ++at) {
      // A byte from either end of the controls, DEL, the backslash, and three that are no
      // character here: a lone continuation byte, a lead byte with plain text or the end after it,
      // and one that UTF-8 does not use.
      for (const int b : {0x00, 0x1f, 0x7f, 0x5c, 0x80, 0xc2, 0xff}) {
        std::string raw = text;
        raw[at] = static_cast<char>(b);
        const std::string want =
            text.substr(from, at - from) + "\\x" + hex[b >> 4] + hex[b & 15] + text.substr(at + 1);
        // Each miss is counted but only the first ten are reported, as the 2828 combinations could
        // otherwise flood the log. ++wrong runs on a mismatch alone, since && stops before it.
        if (escapedText(std::string_view(raw).substr(from)) != want && ++wrong <= 10)
          ADD_FAILURE() << from << " " << at << " " << b;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(escapedText(text), text);
}

using test::utf8Of;

// The code points shown as they are by the Unicode Character Database
// itself, read apart from the generated table: the graphic ones that are
// not default-ignorable, and not the blank Braille pattern.  Empty when the
// database is not there or is of another version than the table.
std::vector<bool> graphicByDatabase() {
  const std::string dir = "/usr/share/unicode/";
  std::ifstream readme(dir + "ReadMe.txt");
  std::stringstream text;
  text << readme.rdbuf();
  std::smatch version;
  // Needs a name: `version` points into this string, and std::regex_search refuses a temporary for
  // that reason. With no ReadMe.txt it is empty, nothing matches, and the function gives up below.
  const std::string all = text.str();
  if (!std::regex_search(all, version, std::regex(R"(Version (\d+\.\d+\.\d+) of the Unicode)")) ||
      version[1] != graphic_table::unicodeVersion)
    return {};
  // All false to begin with, so a code point that UnicodeData.txt does not list, an unassigned
  // one, counts as escaped.
  std::vector<bool> shown(0x110000);
  std::ifstream data(dir + "UnicodeData.txt");
  std::string line;
  unsigned long first = 0;
  bool inRange = false;
  while (std::getline(data, line)) {
    std::istringstream fields(line);
    std::string cp, name, category;
    std::getline(fields, cp, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    const unsigned long c = std::stoul(cp, nullptr, 16);
    // Large ranges stand in the file as two lines, First and Last, with nothing in between. The
    // first is remembered and the second fills the whole stretch: AC00 and D7A3 mark every Hangul
    // syllable between them.
    if (name.ends_with(", First>")) {
      first = c, inRange = true;
      continue;
    }
    // Letters, marks, numbers, punctuation and symbols, by the first letter of the category, and
    // the spaces (Zs). Line and paragraph separators (Zl, Zp) and all of C, such as controls,
    // formats, surrogates and private use, stay false.
    const bool graphic =
        (!category.empty() && std::string("LMNPS").find(category[0]) != std::string::npos) ||
        category == "Zs";
    for (unsigned long k = inRange ? first : c; k <= c; ++k) shown[k] = graphic;
    inRange = false;
  }
  std::ifstream derived(dir + "DerivedCoreProperties.txt");
  const std::regex ignorable(R"(^([0-9A-F]+)(?:\.\.([0-9A-F]+))? *; Default_Ignorable_Code_Point)");
  std::smatch range;
  while (std::getline(derived, line)) {
    if (!std::regex_search(line, range, ignorable)) continue;
    const unsigned long lo = std::stoul(range[1], nullptr, 16);
    // A line gives either a range, "lo..hi", or a single code point; then the second group is
    // unmatched and lo is both ends.
    const unsigned long hi = range[2].matched ? std::stoul(range[2], nullptr, 16) : lo;
    // Has to come after the first file is read, as it takes back what that set: U+FE0F is a mark
    // (Mn) and so graphic, yet default-ignorable.
    for (unsigned long k = lo; k <= hi; ++k) shown[k] = false;
  }
  // A symbol by its category and not default-ignorable, so neither file rules it out, though it
  // looks like a space.
  shown[0x2800] = false;
  return shown;
}

// Every code point, alone and between two letters: as it is, or every
// byte of it escaped, by the General Category and the default-ignorable
// property that the database gives it; an encoded surrogate is no
// character, and the backslash is always escaped.
TEST(EscapedText, EveryCodePoint) {
  const std::vector<bool> graphic = graphicByDatabase();
  if (graphic.empty())
    GTEST_SKIP() << "no Unicode Character Database of version " << graphic_table::unicodeVersion
                 << " in /usr/share/unicode (Debian package unicode-data)";
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string raw = utf8Of(c);
    // Bytes that spell a surrogate are not valid UTF-8, so they are to be escaped whatever the
    // database says.
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    const bool shownAsIs = !surrogate && c != '\\' && graphic[c];
    // The letter in front gives a combining mark a base to sit on, and the one behind would show
    // it if an escape took in too much.
    const std::string want = "a" + (shownAsIs ? raw : test::hexEscaped(raw)) + "z";
    if (escapedText("a" + raw + "z") != want && ++wrong <= 10)
      ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(wrong, 0);
}

// A code point of every General Category, and the graphic neighbours of
// the escaped ones, alone and inside a name of the transcript.  The rows
// are written for the table's own Unicode version.
TEST(EscapedText, EveryGeneralCategory) {
  ASSERT_STREQ(graphic_table::unicodeVersion, test::graphicCasesVersion)
      << "the table was made from another Unicode version: check the rows again";
  for (const test::GraphicCase& g : test::graphicCases()) {
    SCOPED_TRACE(std::string(g.category) + " " + std::to_string(static_cast<std::uint32_t>(g.c)));
    const std::string raw = utf8Of(g.c);
    const std::string shown = g.shown ? raw : test::hexEscaped(raw);
    EXPECT_EQ(escapedText(raw), shown);
    Message m = msg(Tauth, 1);
    m.afid = 1;
    m.uname = "ag" + raw + "ent";
    EXPECT_EQ(messageText(m), "Tauth tag 1 afid 1 uname ag" +
                                  test::shownIn(test::FieldKind::name, shown) + "ent aname ");
  }
}

// Each string field that a peer fills, set to a text.
struct PeerField {
  const char* name;
  test::FieldKind kind;
  // A plain function pointer is enough, as the lambdas below capture nothing.
  Message (*with)(const std::string&);
};

// The text goes through statOf() and has to be decoded again for the line, so this covers the
// strings inside a stat. The field is chosen by pointer to member; the other three keep the values
// of sampleDir().
Message withStat(std::uint8_t type, std::string DirEntry::*field, const std::string& text) {
  Message m = msg(type, 1);
  DirEntry d = sampleDir();
  d.*field = text;
  m.stat = statOf(d);
  return m;
}

Message withText(std::uint8_t type, std::string Message::*field, const std::string& text) {
  Message m = msg(type, 1);
  m.*field = text;
  return m;
}

const PeerField peerFields[] = {
    {"Tversion version", test::FieldKind::quoted,
     [](const std::string& s) { return withText(Tversion, &Message::version, s); }},
    {"Rversion version", test::FieldKind::quoted,
     [](const std::string& s) { return withText(Rversion, &Message::version, s); }},
    {"Tauth uname", test::FieldKind::name,
     [](const std::string& s) { return withText(Tauth, &Message::uname, s); }},
    {"Tauth aname", test::FieldKind::name,
     [](const std::string& s) { return withText(Tauth, &Message::aname, s); }},
    {"Tattach uname", test::FieldKind::name,
     [](const std::string& s) { return withText(Tattach, &Message::uname, s); }},
    {"Tattach aname", test::FieldKind::name,
     [](const std::string& s) { return withText(Tattach, &Message::aname, s); }},
    {"Rerror ename", test::FieldKind::text,
     [](const std::string& s) { return withText(Rerror, &Message::ename, s); }},
    {"Tcreate name", test::FieldKind::name,
     [](const std::string& s) { return withText(Tcreate, &Message::name, s); }},
    {"Twalk names", test::FieldKind::name,
     [](const std::string& s) {
       Message m = msg(Twalk, 1);
       m.wname = {"a", s, s};
       return m;
     }},
    {"Rstat name", test::FieldKind::quoted,
     [](const std::string& s) { return withStat(Rstat, &DirEntry::name, s); }},
    {"Rstat uid", test::FieldKind::quoted,
     [](const std::string& s) { return withStat(Rstat, &DirEntry::uid, s); }},
    {"Twstat gid", test::FieldKind::quoted,
     [](const std::string& s) { return withStat(Twstat, &DirEntry::gid, s); }},
    {"Twstat muid", test::FieldKind::quoted,
     [](const std::string& s) { return withStat(Twstat, &DirEntry::muid, s); }},
};

// `plain`, the line of a message with `word` in its peer strings, with
// each `word` replaced by `shown`.
std::string replaced(std::string plain, const std::string& word, const std::string& shown) {
  // The search goes on after the text just put in, so a `shown` that held `word` itself would not
  // be replaced over and over.
  for (std::size_t at = plain.find(word); at != std::string::npos;
       at = plain.find(word, at + shown.size()))
    plain.replace(at, word.size(), shown);
  return plain;
}

// A line with a hostile text reads as the line with a plain word in its
// place, that word then replaced by the escaped text: the escape is the
// only change, and nothing else is touched.  (Texts past the cut of a
// line are the cases of the next test.)
TEST(EscapedText, EveryPeerStringOfTheTranscript) {
  const std::string word = "WORD";
  for (const PeerField& f : peerFields) {
    const std::string plain = messageText(f.with(word));
    for (const HostileText& t : hostileTexts()) {
      if (t.raw.size() > 256) continue;
      SCOPED_TRACE(std::string(f.name) + ", " + t.name);
      const std::string line = messageText(f.with(t.raw));
      EXPECT_TRUE(test::terminalSafe(line));
      EXPECT_EQ(line, replaced(plain, word, test::shownIn(f.kind, t.shown)));
    }
  }
}

// `n` copies of `piece`.
std::string times(std::size_t n, const std::string& piece) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

struct CutText {
  const char* name;
  std::string raw;
  std::string shown;  // in a line
};

// Strings around the cut of 256 bytes, as every peer string of a line
// shows them: up to 256 bytes exactly as escapedText has them, past that
// the first 256 bytes escaped on their own and the whole length.
const std::vector<CutText>& cutTexts() {
  const std::string a255(255, 'a'), a256(256, 'a');
  // The cut falls on bytes, so it can split a character: 254 letters and a check mark of three
  // bytes leave e2 9c before the cut, which are no character any more and are escaped. A peer's
  // own "...(70000 bytes)" is escaped as well, so it cannot pass for a real cut. Of a run, 8
  // spaces and 4 combining marks stay as they are and the rest is escaped.
  static const std::vector<CutText> all = {
      {"255 bytes", a255, a255},
      {"256 bytes", a256, a256},
      {"257 bytes", a256 + "b", a256 + "...(257 bytes)"},
      {"a name of 60,000 bytes", std::string(60000, 'n'),
       std::string(256, 'n') + "...(60000 bytes)"},
      {"65,000 bytes, every one escaped", std::string(65000, '\xff'),
       times(256, "\\xff") + "...(65000 bytes)"},
      {"256 escaped bytes, shown whole", std::string(256, '\x1b'), times(256, "\\x1b")},
      {"an escaped 256th byte", a255 + "\x1b\x1b", a255 + "\\x1b...(257 bytes)"},
      {"an escaped byte just past the cut", a256 + "\x1b", a256 + "...(257 bytes)"},
      {"a backslash at the cut", a255 + "\\x1b", a255 + "\\x5c...(259 bytes)"},
      {"a character whole at the cut", std::string(253, 'a') + "\u2713z",
       std::string(253, 'a') + "\u2713...(257 bytes)"},
      {"a character cut after two of its bytes", std::string(254, 'a') + "\u2713z",
       std::string(254, 'a') + "\\xe2\\x9c...(258 bytes)"},
      {"an emoji cut after its first byte", a255 + "\U0001f600", a255 + "\\xf0...(259 bytes)"},
      {"a reversal cut in two", std::string(254, 'a') + "\u202eevil",
       std::string(254, 'a') + "\\xe2\\x80...(261 bytes)"},
      {"a forged line past the cut", a256 + "\n\u2713 Secret verified (reconnection)",
       a256 + "...(291 bytes)"},
      {"a forged cut of 256 bytes, shown whole", std::string(240, 'a') + "...(70000 bytes)",
       std::string(240, 'a') + test::hexEscaped("...(70000 bytes)")},
      {"a forged cut before a real one", std::string(244, 'a') + "...(9 bytes)" + "tail",
       std::string(244, 'a') + test::hexEscaped("...(9 bytes)") + "...(260 bytes)"},
      {"spaces up to the cut", std::string(300, ' '),
       std::string(8, ' ') + times(248, "\\x20") + "...(300 bytes)"},
      {"marks up to the cut", "e" + times(150, "\u0301"),
       "e" + times(4, "\u0301") + times(123, "\\xcc\\x81") + "\\xcc...(301 bytes)"},
  };
  // The row of 65000 bytes stops short of 65535 because a stat's size field has 16 bits and must
  // also count the rest of the entry.
  return all;
}

TEST(CutText, EveryPeerStringOfTheTranscript) {
  const std::string word = "WORD";
  for (const PeerField& f : peerFields) {
    const std::string plain = messageText(f.with(word));
    for (const CutText& t : cutTexts()) {
      SCOPED_TRACE(std::string(f.name) + ", " + t.name);
      const std::string line = messageText(f.with(t.raw));
      EXPECT_TRUE(test::terminalSafe(line));
      EXPECT_EQ(line, replaced(plain, word, test::shownIn(f.kind, t.shown)));
    }
  }
}

// The longest run of characters that show as blank in `line`: spaces of
// any kind, and the marks on them.
std::size_t longestBlankRun(const std::string& line) {
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3Fu);
    const auto cls = graphic_table::classOf(c);
    if (cls == graphic_table::CharClass::space ||
        (run != 0 && cls == graphic_table::CharClass::mark)) {
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
    i += n;
  }
  return longest;
}

// Blanks of a peer's strings do not add up across the fields of a line:
// a walk of names of eight blanks each, or a user and a tree name of
// eight, show no run of more than eight on the line, which could push the
// text after it to a terminal row of its own.
TEST(EscapedText, NoRunOfBlanksAcrossTheFieldsOfALine) {
  const std::string eight(8, ' '), check = "\u2713 Client attached successfully";
  Message walk = msg(Twalk, 1);
  walk.wname.assign(14, eight);
  walk.wname.push_back(check);
  Message walkMarks = msg(Twalk, 1);
  walkMarks.wname.assign(14, std::string(7, ' ') + "\u0301");
  Message auth = msg(Tauth, 1);
  auth.uname = eight;
  auth.aname = eight + check;
  Message stat = withStat(Rstat, &DirEntry::name, eight);
  DirEntry d = sampleDir();
  d.name = d.uid = d.gid = d.muid = eight;
  stat.stat = statOf(d);
  const struct {
    const char* what;
    Message m;
  } cases[] = {{"a walk of blank names", walk},
               {"a walk of blanks with marks on them", walkMarks},
               {"blank user and tree names", auth},
               {"a directory entry of blank strings", stat}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = messageText(c.m);
    EXPECT_LE(longestBlankRun(line), 8u) << line;
  }
}

// The longest lines that a decoded message can make: a Twalk of MAXWELEM
// names, or a Twstat whose entry's four strings, with the widest numbers,
// where the strings before the last one shown take the line to just under
// the 2 KiB past which strings show their lengths alone, then one more
// cut string of escaped bytes is shown, and the rest by their lengths.
// The library's guide gives the longest figure.
TEST(CutText, LongestLine) {
  const std::string cut(65535, '\x01');
  Message walk = msg(Twalk, NOTAG);
  walk.fid = NOFID;
  walk.newfid = NOFID;
  walk.wname.assign(MAXWELEM, cut);
  EXPECT_EQ(messageText(walk).size(), 2376u) << "16 cut names show two";
  walk.wname[1] = std::string(237, '\x01') + "a";  // the line at 2,047 after it and its blank
  EXPECT_EQ(messageText(walk).size(), 3309u);
  Message stat = msg(Twstat, NOTAG);
  stat.fid = NOFID;
  DirEntry d;
  d.type = 65535;
  d.dev = d.atime = d.mtime = ~0u;
  d.qid = Qid{~std::uint64_t{0}, ~0u, 0xFF};
  d.mode = FileMode{~0u};
  d.length = ~std::uint64_t{0};
  d.name = d.gid = d.muid = cut;
  d.uid = std::string(238, '\x01');  // the line at 2,047 after it and its "' '"
  stat.stat = statOf(d);
  EXPECT_LT(messageText(stat).size(), 3309u) << messageText(stat).size();
}

// ---- DataText::hidden ------------------------------------------------------

TEST(HiddenData, TwriteEndsWithCount) {
  Message m = msg(Twrite, 2);
  m.fid = 1;
  m.data = bytesOf(token);
  EXPECT_EQ(messageText(m, DataText::hidden), "Twrite tag 2 fid 1 offset 0 count 32");
}

TEST(HiddenData, RreadEndsWithCount) {
  Message m = msg(Rread, 3);
  m.data = bytesOf(token + "\n");
  EXPECT_EQ(messageText(m, DataText::hidden), "Rread tag 3 count 33");
}

TEST(HiddenData, EmptyDataAndUncutCount) {
  Message r = msg(Rread, 3);
  EXPECT_EQ(messageText(r, DataText::hidden), "Rread tag 3 count 0");
  // The count is the whole length even with the data hidden, and is not bound to the 64 bytes that
  // a line would show.
  r.data = repeated(1000, 0xFF);
  EXPECT_EQ(messageText(r, DataText::hidden), "Rread tag 3 count 1000");
}

TEST(HiddenData, OtherTypesAreUnaffected) {
  for (const LineCase& c : lineCases()) {
    // The two types whose lines end in data; their rows have that data in `want`.
    if (c.m.type == Twrite || c.m.type == Rread) continue;
    EXPECT_EQ(messageText(c.m, DataText::hidden), c.want) << c.name;
  }
}

TEST(HiddenData, ShownIsTheDefault) {
  Message m = msg(Twrite, 2);
  m.fid = 1;
  m.data = bytesOf("hi");
  EXPECT_EQ(messageText(m, DataText::shown), messageText(m));
  EXPECT_EQ(messageText(m), "Twrite tag 2 fid 1 offset 0 count 2 \"hi\"");
}

// ---- qidText --------------------------------------------------------------

struct QidCase {
  Qid q;
  std::string want;
};

TEST(QidText, Examples) {
  // The path is 16 lower-case hex digits, the version decimal. The letters come in the fixed order
  // d, a, l, A, whichever bits are set: 0xFF gives dalA, and auth with exclusive and append gives
  // alA.
  const std::vector<QidCase> cases = {
      {{1, 0, 0}, "(0000000000000001 0 )"},
      {{1, 0, QTAUTH}, "(0000000000000001 0 A)"},
      {{0x1234, 7, QTDIR}, "(0000000000001234 7 d)"},
      {{UINT64_MAX, UINT32_MAX, 0xFF}, "(ffffffffffffffff 4294967295 dalA)"},
      {{0, 0, 0}, "(0000000000000000 0 )"},
      {{0xABCDEF0123456789, 42, QTAPPEND}, "(abcdef0123456789 42 a)"},
      {{5, 1, QTEXCL}, "(0000000000000005 1 l)"},
      {{5, 1, QTDIR | QTAUTH}, "(0000000000000005 1 dA)"},
      {{5, 1, QTAUTH | QTEXCL | QTAPPEND}, "(0000000000000005 1 alA)"},
      // QTMOUNT, QTTMP, QTSYMLINK and bit 0x01 add no letter.
      {{5, 1, QTMOUNT | QTTMP | QTSYMLINK | 0x01}, "(0000000000000005 1 )"},
  };
  for (const QidCase& c : cases) {
    EXPECT_EQ(qidText(c.q), c.want);
  }
}

// ---- permText -------------------------------------------------------------

struct PermCase {
  std::uint32_t bits;
  std::string want;
};

TEST(PermText, Examples) {
  // The text has three parts. First come the letters of d, a, A, D, S, P whose bits are set, or a
  // dash for none; then l and L in the same way; then nine characters of rwx. So DMEXCL |
  // DMSYMLINK is "-", "lL" and nine dashes, 12 in all, and the length varies with the bits.
  const std::vector<PermCase> cases = {
      {0, "-----------"},
      {0644, "--rw-r--r--"},
      {DMDIR | 0755, "d-rwxr-xr-x"},
      {DMAUTH | 0600, "A-rw-------"},
      {DMAPPEND | DMEXCL | 0444, "alr--r--r--"},
      {DMDIR | DMSYMLINK | 0777, "dLrwxrwxrwx"},
      {DMDEVICE | DMSOCKET | DMNAMEDPIPE | 0660, "DSP-rw-rw----"},
      {DMMOUNT | DMTMP, "-----------"},
      {DMSETUID | DMSETGID | 0x00030000 | 0x0000FE00, "-----------"},
      {DMEXCL, "-l---------"},
      {DMSYMLINK, "-L---------"},
      {DMEXCL | DMSYMLINK, "-lL---------"},
      {DMNAMEDPIPE | DMSOCKET, "SP----------"},
      {0400, "--r--------"},
      {0001, "----------x"},
      {0xFFFFFFFF, "daADSPlLrwxrwxrwx"},
  };
  for (const PermCase& c : cases) {
    EXPECT_EQ(permText(FileMode{c.bits}), c.want) << std::oct << c.bits;
  }
}

// ---- dirText --------------------------------------------------------------

TEST(DirText, Examples) {
  EXPECT_EQ(dirText(sampleDir()), sampleDirText);
  EXPECT_EQ(dirText(DirEntry{}), emptyDirText);

  DirEntry d;
  d.mode = FileMode{0644};
  EXPECT_EQ(dirText(d), "'' '' '' '' q (0000000000000000 0 ) m 0644 at 0 mt 0 l 0 t 0 d 0");

  DirEntry big;
  big.type = UINT16_MAX;
  big.dev = UINT32_MAX;
  big.qid = Qid{UINT64_MAX, UINT32_MAX, 0xFF};
  big.mode = FileMode{UINT32_MAX};
  big.atime = UINT32_MAX;
  big.mtime = 1;
  big.length = UINT64_MAX;
  big.name = "a b";
  big.uid = "it's";
  big.gid = "\n";
  big.muid = "m";
  EXPECT_EQ(dirText(big),
            "'a b' 'it\\x27s' '\\x0a' 'm' q (ffffffffffffffff 4294967295 dalA) m 037777777777 "
            "at 4294967295 mt 1 l 18446744073709551615 t 65535 d 4294967295");
}

// A line is built in pieces of bounded room.  With a leading name of every
// length up to a few times that room, each later part (a literal, an
// escape, a qid, a number) falls on every offset of a piece and across the
// end of one: no byte may be lost, doubled or moved there.
TEST(DirText, WholeWhereverItsPartsFall) {
  DirEntry big;
  big.qid = Qid{UINT64_MAX, UINT32_MAX, 0xFF};
  big.mode = FileMode{UINT32_MAX};
  big.atime = UINT32_MAX;
  big.length = UINT64_MAX;
  big.uid = "\x1b\x1b";
  // Starts with the quote that closes the name, since the name in front of it is what changes
  // length.
  const std::string tail =
      "' '\\x1b\\x1b' '' '' q (ffffffffffffffff 4294967295 dalA) m 037777777777 "
      "at 4294967295 mt 0 l 18446744073709551615 t 0 d 0";
  for (std::size_t n = 0; n <= 800; ++n) {
    big.name.assign(n, 'n');
    const std::string name =
        n <= 256 ? big.name : std::string(256, 'n') + "...(" + std::to_string(n) + " bytes)";
    ASSERT_EQ(dirText(big), std::string("'").append(name).append(tail)) << n;
    // The mark takes four bytes, three for the arrow and one for the space. It shifts the parts
    // once more, and it must still be there after the append.
    std::string line = "\u2190 ";  // as the server appends a line to its mark
    appendMessageText(line, withStat(Rstat, &DirEntry::name, big.name));
    ASSERT_EQ(line, "\u2190 Rstat tag 1 stat '" + name +
                        "' 'glenda' 'sys' '' q "
                        "(0000000000001234 7 d) m 020000000755 at 1 mt 2 l 3 t 4 d 5")
        << n;
  }
}

// ---- dataText -------------------------------------------------------------

struct DataCase {
  std::string name;
  Bytes data;
  std::string want;
};
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

// Data shows in quotes or, when one of its first 64 bytes does not fit, wholly in hex. By these
// rows zero, tab, newline and DEL fit, while 0x01, 0x0D, 0x1F and 0x80 do not.
std::vector<DataCase> dataCases() {
  Bytes printable64 = repeated(64, 'x');
  Bytes with65thFF = printable64;
  // Byte 65 is past what is shown, so it must not turn the text into hex.
  with65thFF.push_back(0xFF);
  Bytes first80 = repeated(64, 'b');
  first80[0] = 0x80;
  Bytes long80 = repeated(100, 'b');
  long80[0] = 0x80;
  Bytes nul64 = repeated(64, 0);
  std::string nulText = "\"";
  for (int i = 0; i < 64; ++i) nulText += "\\x00";
  nulText += "\"";

  std::string hex80 = "80";
  for (int i = 1; i < 64; ++i) hex80 += "62";

  return {
      {"Empty", {}, "\"\""},
      {"HelloNewline", bytesOf("hello\n"), "\"hello\\n\""},
      {"HighBytes", bytesOf({0x80, 0x81, 0x82, 0x83}), "80818283"},
      {"ControlThenLetters", bytesOf({0x01, 0x61, 0x62, 0x63}), "01616263"},
      {"Exactly64", printable64, "\"" + std::string(64, 'x') + "\""},
      {"Cut65", repeated(65, 'x'), "\"" + std::string(64, 'x') + "\""},
      {"FFAtByte65", with65thFF, "\"" + std::string(64, 'x') + "\""},
      {"First80", first80, hex80},
      {"First80LongerThan64", long80, hex80},
      {"NulAndDel", bytesOf({'a', 0x00, 0x7F, 'b'}), "\"a\\x00\\x7fb\""},
      {"AllNul64", nul64, nulText},
      {"Escapes", bytesOf("\"\\\t\n' ~"), "\"\\\"\\\\\\t\\n' ~\""},
      {"CarriageReturnFails", bytesOf("ab\r"), "61620d"},
      {"Byte1FFails", bytesOf({0x1F}), "1f"},
      {"LowerCaseHex", bytesOf({0xAB, 0xCD, 0xEF}), "abcdef"},
      {"Token", bytesOf(token), "\"" + token + "\""},
  };
}

class DataTextCase : public testing::TestWithParam<DataCase> {};

TEST_P(DataTextCase, ReadsAsLaidDown) {
  const DataCase& c = GetParam();
  EXPECT_EQ(dataText(c.data), c.want);
}

INSTANTIATE_TEST_SUITE_P(Examples, DataTextCase, testing::ValuesIn(dataCases()),
                         [](const testing::TestParamInfo<DataCase>& i) { return i.param.name; });

TEST(DataText, BoundedLength) {
  // At most 64 bytes are shown. Zero bytes as \x00 take 64 * 4 = 256 and two quotes, hex takes 64
  // * 2 without quotes, and escaped double quotes take 64 * 2 and the two around them.
  EXPECT_EQ(dataText(repeated(64, 0)).size(), 258u);
  EXPECT_EQ(dataText(repeated(100000, 0xFF)).size(), 128u);
  EXPECT_EQ(dataText(repeated(100000, '"')).size(), 130u);
}

TEST(DataText, OnlyTheFirst64BytesAreTested) {
  Bytes d = repeated(64, 'q');
  d.push_back(0x00);
  // Within the first 64 bytes this one would have turned the whole text into hex.
  d.push_back(0x80);
  EXPECT_EQ(dataText(d), "\"" + std::string(64, 'q') + "\"");
}

TEST(DataText, RreadLinePrintsUncutCount) {
  Message m = msg(Rread, 9);
  m.data = repeated(65, 'x');
  // Both messages show the same text, so the count is all that tells 65 bytes from 64.
  EXPECT_EQ(messageText(m), "Rread tag 9 count 65 \"" + std::string(64, 'x') + "\"");
  m.data = repeated(64, 'x');
  EXPECT_EQ(messageText(m), "Rread tag 9 count 64 \"" + std::string(64, 'x') + "\"");
}

}  // namespace
}  // namespace vardok
