// The codec held to the wire: exact bytes, round trips of every type, and
// every refusal with the text and the diagnostic numbers it must give.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "protocol/transcript.h"

#include "tests/support/capture_stderr.h"
#include "tests/support/exchange.h"
#include "tests/support/sample_messages.h"

namespace vardok {
namespace {

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

using test::request;

struct WireCase {
  const char* name;
  Message message;
  Bytes wire;
};

std::vector<WireCase> wireCases() {
  const std::vector<Message> steps = test::exchangeRequests("sec");
  return {
      {"version", steps[0], hex("13000000 64 FFFF 00200000 0600 395032303030")},
      {"auth", steps[1], hex("14000000 66 0100 01000000 0500 6167656E74 0000")},
      {"write", steps[2], hex("1A000000 76 0200 01000000 0000000000000000 03000000 736563")},
      {"read", steps[3], hex("17000000 74 0300 01000000 0000000000000000 00040000")},
      {"attach", steps[4], hex("18000000 68 0400 02000000 01000000 0500 6167656E74 0000")},
      {"Rclunk", request(Rclunk, 5), hex("07000000 79 0500")},
      {"Rflush", request(Rflush, 5), hex("07000000 6D 0500")},
      {"Rremove", request(Rremove, 5), hex("07000000 7B 0500")},
      {"Rwstat", request(Rwstat, 5), hex("07000000 7F 0500")},
  };
}

TEST(Codec, EncodesAndDecodesKnownBytes) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    Result<Bytes, CodecError> wire = encodeMessage(c.message);
    ASSERT_TRUE(wire.ok()) << wire.error().text;
    EXPECT_EQ(wire.value(), c.wire);
    Result<Message, CodecError> back = decodeMessage(c.wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.message);
  }
}

TEST(Codec, EveryTypeRoundTrips) {
  for (const Message& m : test::sampleMessages()) {
    SCOPED_TRACE(static_cast<int>(m.type));
    Result<Bytes, CodecError> wire = encodeMessage(m);
    ASSERT_TRUE(wire.ok()) << wire.error().text;
    Result<Message, CodecError> back = decodeMessage(wire.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), m);
    Result<Bytes, CodecError> again = encodeMessage(back.value());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), wire.value());
  }
}

// Whether every byte of `part` lies inside `whole`: a view copies nothing.
bool inside(std::string_view part, const Bytes& whole) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(part.data());
  return part.empty() || (p >= whole.data() && p + part.size() <= whole.data() + whole.size());
}

// Read in place, every message gives the fields a record would, as views
// into its bytes: the same line shown and hidden, the same data and stat
// bytes, names that lie in the input; and a message that does not decode
// fails the same way and leaves the view empty.
TEST(Codec, AViewHoldsWhatARecordWould) {
  std::vector<Message> all = test::sampleMessages();
  Message walk = request(Twalk, 9);
  for (std::size_t i = 0; i < MAXWELEM; ++i) walk.wname.push_back(std::string(300 + i, 'w'));
  all.push_back(walk);
  for (const Message& m : all) {
    SCOPED_TRACE(static_cast<int>(m.type));
    Result<Bytes, CodecError> wire = encodeMessage(m);
    ASSERT_TRUE(wire.ok());
    MessageView v;
    ASSERT_TRUE(decodeMessageView(wire.value(), wire.value().size(), v).ok());
    for (DataText shown : {DataText::shown, DataText::hidden}) {
      std::string fromRecord, fromView;
      EXPECT_EQ(messageLine(fromView, "", v, shown), messageLine(fromRecord, "", m, shown));
    }
    // A view of the record itself holds every field but a walk's.
    if (m.type != Twalk && m.type != Rwalk) {
      std::string fromRecord, fromViewOf;
      EXPECT_EQ(messageLine(fromViewOf, "", viewOf(m)), messageLine(fromRecord, "", m));
    }
    EXPECT_TRUE(std::equal(v.data.begin(), v.data.end(), m.data.begin(), m.data.end()));
    EXPECT_TRUE(std::equal(v.stat.begin(), v.stat.end(), m.stat.begin(), m.stat.end()));
    EXPECT_EQ(v.count, m.type == Twrite || m.type == Rread ? 0u : m.count);
    ASSERT_EQ(v.wname.size(), m.wname.size());
    for (std::size_t i = 0; i < v.wname.size(); ++i) {
      EXPECT_EQ(v.wname[i], m.wname[i]);
      EXPECT_TRUE(inside(v.wname[i], wire.value()));
    }
    for (std::string_view s : {v.version, v.ename, v.uname, v.aname, v.name}) {
      EXPECT_TRUE(inside(s, wire.value()));
    }
    EXPECT_EQ(std::string(v.uname) + "/" + std::string(v.aname), m.uname + "/" + m.aname);
    for (std::size_t n = 0; n < wire.value().size(); ++n) {
      const std::span<const std::uint8_t> cut(wire.value().data(), n);
      std::string fromRecord, fromView;
      {
        test::CaptureStderr err;
        EXPECT_FALSE(decodeMessage(cut, wire.value().size()).ok());
        fromRecord = err.text();
      }
      {
        test::CaptureStderr err;
        EXPECT_FALSE(decodeMessageView(cut, wire.value().size(), v).ok());
        fromView = err.text();
      }
      EXPECT_EQ(fromView, fromRecord) << "cut to " << n;
      EXPECT_EQ(v.type, 0) << "cut to " << n;
      EXPECT_TRUE(v.uname.empty() && v.data.empty() && v.wname.empty());
    }
  }
}

// A record reused from one message to the next resets only the fields of
// the type it held: decoding any type after any other, a failed decode
// after either, and a reply built by hand on it must all leave what a
// fresh record would hold.
TEST(Codec, AReusedRecordHoldsWhatAFreshOneWould) {
  const std::vector<Message> all = test::sampleMessages();
  const Bytes bad = hex("09000000 6A 0000 0000");
  test::CaptureStderr err;  // the failed decodes' diagnostic lines
  for (const Message& before : all) {
    for (const Message& after : all) {
      SCOPED_TRACE(std::to_string(before.type) + " then " + std::to_string(after.type));
      Message reused;
      for (const Message& m : {before, after}) {
        Result<Bytes, CodecError> wire = encodeMessage(m);
        ASSERT_TRUE(wire.ok());
        ASSERT_TRUE(decodeMessageInto(wire.value(), wire.value().size(), reused).ok());
        EXPECT_EQ(reused, m);
      }
      EXPECT_FALSE(decodeMessageInto(bad, bad.size(), reused).ok());
      EXPECT_EQ(reused, Message());
    }
    Message set = before;  // as a reply builder leaves it: its fields and count
    set.count = 7;
    resetMessage(set);
    EXPECT_EQ(set, Message()) << static_cast<int>(before.type);
  }
}

// A field that held more than a reused record keeps lets go of it once it
// is given less, whichever way the record was reused.
TEST(Codec, AReusedRecordLetsGoOfLargeStorage) {
  Message big = request(Twrite, 1);
  big.data.assign(3 * keptFieldStorage, 'x');
  Message small = request(Twrite, 2);
  small.data.assign(3, 'y');
  Message bigError = request(Rerror, 1);
  bigError.ename.assign(2 * keptFieldStorage, 'e');
  Message smallError = request(Rerror, 2);
  smallError.ename = "no";
  for (const auto& [first, then] :
       {std::pair{big, small}, std::pair{bigError, smallError}, std::pair{big, smallError}}) {
    Message reused;
    for (const Message& m : {first, then}) {
      Result<Bytes, CodecError> wire = encodeMessage(m);
      ASSERT_TRUE(wire.ok());
      ASSERT_TRUE(decodeMessageInto(wire.value(), wire.value().size(), reused).ok());
      EXPECT_EQ(reused, m);
    }
    EXPECT_LE(reused.data.capacity(), keptFieldStorage);
    EXPECT_LE(reused.ename.capacity(), keptFieldStorage);
  }
}

// A buffer reused for message after message starts with each one's bytes,
// whatever the one before it left there; a refused message leaves it as
// it was.
TEST(Codec, EncodingOverABufferStartsWithTheMessage) {
  const std::vector<Message> all = test::sampleMessages();
  for (const Message& before : all) {
    for (const Message& after : all) {
      SCOPED_TRACE(std::to_string(before.type) + " then " + std::to_string(after.type));
      Bytes reused;
      for (const Message& m : {before, after}) {
        Result<Bytes, CodecError> want = encodeMessage(m);
        ASSERT_TRUE(want.ok());
        Result<std::size_t, CodecError> n = encodeMessageOver(m, reused);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(Bytes(reused.begin(), reused.begin() + n.value()), want.value());
      }
      const Bytes kept = reused;
      EXPECT_FALSE(encodeMessageOver(request(Terror, 1), reused).ok());
      EXPECT_EQ(reused, kept);
    }
  }
}

// Twrite and Rread: the wire count is the length of data, whatever `count`
// says; a decoded message carries count 0.
TEST(Codec, DataCountComesFromData) {
  for (std::uint8_t type : {Twrite, Rread}) {
    SCOPED_TRACE(static_cast<int>(type));
    Message m = request(type, 2);
    m.data = {'a', 'b', 'c'};
    m.count = 99;
    Result<Bytes, CodecError> wire = encodeMessage(m);
    ASSERT_TRUE(wire.ok());
    const std::size_t countAt = wire.value().size() - 3 - 4;
    EXPECT_EQ(wire.value()[countAt], 3);
    Result<Message, CodecError> back = decodeMessage(wire.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().count, 0u);
    EXPECT_EQ(back.value().data, m.data);
  }
}

TEST(Codec, EncodingRefusals) {
  Message walk17 = request(Twalk, 1);
  walk17.wname.assign(17, "x");
  Message rwalk17 = request(Rwalk, 1);
  rwalk17.wqid.assign(17, Qid{});
  Message longName = request(Tauth, 1);
  longName.uname.assign(65536, 'u');
  Message longStat = request(Rstat, 1);
  longStat.stat.assign(65536, 0);
  struct Case {
    const char* name;
    Message message;
    const char* text;
  } cases[] = {
      {"type 99", request(99, 0), "invalid type"},
      {"Terror", request(Terror, 0), "invalid type"},
      {"type 128", request(128, 0), "invalid type"},
      {"type 255", request(255, 0), "invalid type"},
      {"17 names", walk17, "too many names in walk"},
      {"17 qids", rwalk17, "too many qid in walk"},
      {"65536-byte string", longName, "string too long"},
      {"65536-byte stat", longStat, "stat too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {1, 2, 3};
    Result<void, CodecError> r = encodeMessageTo(c.message, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << "a failed encoding must leave no bytes";
  }
}

TEST(Codec, LimitsThemselvesEncode) {
  Message walk16 = request(Twalk, 1);
  walk16.wname.assign(16, "x");
  Message rwalk16 = request(Rwalk, 1);
  rwalk16.wqid.assign(16, Qid{});
  Message name65535 = request(Tauth, 1);
  name65535.uname.assign(65535, 'u');
  for (const Message& m : {walk16, rwalk16, name65535}) {
    SCOPED_TRACE(static_cast<int>(m.type));
    Result<Bytes, CodecError> wire = encodeMessage(m);
    ASSERT_TRUE(wire.ok());
    Result<Message, CodecError> back = decodeMessage(wire.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), m);
  }
}

// Each malformed message with where decoding must stand: the undecoded
// length and the buffer room of the diagnostic line (room = size here).
struct BadCase {
  const char* name;
  Bytes wire;
  std::size_t undecoded;
};

std::vector<BadCase> badCases() {
  Bytes walk17 = hex("00000000 6E 0100 01000000 02000000 1100");
  for (int i = 0; i < 17; ++i) walk17.insert(walk17.end(), {1, 0, 'x'});
  walk17[0] = static_cast<std::uint8_t>(walk17.size());
  Bytes rwalk17 = hex("00000000 6F 0100 1100");
  for (int i = 0; i < 17; ++i) rwalk17.insert(rwalk17.end(), 13, 0);
  rwalk17[0] = static_cast<std::uint8_t>(rwalk17.size());
  return {
      {"size 4", hex("04000000"), 0},
      {"size 5", hex("05000000 64"), 0},
      {"size 6", hex("06000000 64 FF"), 1},
      {"size field larger than bytes", hex("08000000 79 0500"), 3},
      {"type 106", hex("09000000 6A 0000 0000"), 2},
      {"type 99", hex("07000000 63 0000"), 0},
      {"type 128", hex("07000000 80 0000"), 0},
      {"type 255", hex("07000000 FF 0000"), 0},
      {"surplus byte", hex("08000000 79 0500 00"), 1},
      {"string count past the end", hex("10000000 64 FFFF 00200000 0400 395032"), 3},
      {"Twrite count one more", hex("1A000000 76 0200 01000000 0000000000000000 04000000 736563"),
       3},
      {"Twrite count one less", hex("1A000000 76 0200 01000000 0000000000000000 02000000 736563"),
       3},
      {"Twalk of 17 names", walk17, walk17.size() - 17},
      {"Rwalk of 17 qids", rwalk17, rwalk17.size() - 9},
      {"Rstat count mismatch", hex("0A000000 7D 0100 0200 00"), 1},
  };
}

TEST(Codec, MalformedMessagesReportWhereDecodingStood) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    test::CaptureStderr err;
    Result<Message, CodecError> r = decodeMessage(c.wire);
    const std::string line = err.text();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "malformed Fcall");
    const std::string numbers =
        "[" + std::to_string(c.undecoded) + "/" + std::to_string(c.undecoded) + "]";
    EXPECT_TRUE(std::regex_match(line, std::regex("bad fcall at  \\[\\d+/\\d+\\]0x[0-9a-f]+\n")))
        << line;
    EXPECT_NE(line.find(numbers), std::string::npos) << line << " wants " << numbers;
  }
}

TEST(Codec, DiagnosticShowsBufferRoomAndAddress) {
  const Bytes wire = hex("09000000 6A 0000 0000");
  test::CaptureStderr err;
  Result<Message, CodecError> r = decodeMessage(wire, 128);
  const std::string line = err.text();
  ASSERT_FALSE(r.ok());
  char address[32];
  (void)std::snprintf(
      address, sizeof address, "0x%jx",
      static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(wire.data() + 7)));
  EXPECT_EQ(line, std::string("bad fcall at  [2/121]") + address + "\n");
}

// What a failed decode wrote to standard error and to the collecting sink.
struct DiagnosticSeen {
  std::string onStderr;
  std::string inSink;
};

std::string collected;  // the lines collectLine was handed
void collectLine(std::string_view line) noexcept { collected.append(line); }

// Decodes a message with a bad type after `route` has set the sink, and
// puts the default sink back afterwards.
DiagnosticSeen decodeBadWith(void (*route)()) {
  const Bytes wire = hex("09000000 6A 0000 0000");
  collected.clear();
  route();
  test::CaptureStderr err;
  Result<Message, CodecError> r = decodeMessage(wire);
  Message reused;
  Result<void, CodecError> into = decodeMessageInto(wire, wire.size(), reused);
  DiagnosticSeen seen{err.text(), collected};
  setDiagnosticSink(writeDiagnosticToStderr);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(into.ok());
  return seen;
}

TEST(CodecDiagnostic, GoesToTheSinkTheCallerSets) {
  const DiagnosticSeen seen = decodeBadWith([] { setDiagnosticSink(collectLine); });
  EXPECT_EQ(seen.onStderr, "");
  const std::regex twice("(bad fcall at  \\[2/2\\]0x[0-9a-f]+\n){2}");
  EXPECT_TRUE(std::regex_match(seen.inSink, twice)) << seen.inSink;

  const DiagnosticSeen dropped = decodeBadWith([] { setDiagnosticSink(nullptr); });
  EXPECT_EQ(dropped.onStderr, "");
  EXPECT_EQ(dropped.inSink, "");
}

TEST(CodecDiagnostic, StaysOnStandardErrorUnlessSetElsewhere) {
  const std::regex twice("(bad fcall at  \\[2/2\\]0x[0-9a-f]+\n){2}");
  const DiagnosticSeen byDefault = decodeBadWith([] {});
  EXPECT_TRUE(std::regex_match(byDefault.onStderr, twice)) << byDefault.onStderr;
  EXPECT_EQ(byDefault.inSink, "");

  // A program that routed the lines elsewhere can put them back.
  const DiagnosticSeen restored = decodeBadWith([] {
    setDiagnosticSink(collectLine);
    setDiagnosticSink(writeDiagnosticToStderr);
  });
  EXPECT_TRUE(std::regex_match(restored.onStderr, twice)) << restored.onStderr;
  EXPECT_EQ(restored.inSink, "");
}

// Cutting any valid message short fails, whether the size field still
// claims the whole message or was rewritten to match the shorter bytes.
TEST(Codec, EveryTruncationIsRefused) {
  for (const Message& m : test::sampleMessages()) {
    Result<Bytes, CodecError> wire = encodeMessage(m);
    ASSERT_TRUE(wire.ok());
    for (std::size_t n = 0; n < wire.value().size(); ++n) {
      SCOPED_TRACE(std::to_string(m.type) + " cut to " + std::to_string(n));
      Bytes cut(wire.value().begin(), wire.value().begin() + static_cast<std::ptrdiff_t>(n));
      test::CaptureStderr err;
      EXPECT_FALSE(decodeMessage(cut).ok());
      if (n >= 4) {
        cut[0] = static_cast<std::uint8_t>(n);
        // Messages whose last field is a counted tail still fail: the count
        // no longer matches what follows.
        EXPECT_FALSE(decodeMessage(cut).ok());
      }
    }
  }
}

TEST(Codec, DirEntry) {
  const Bytes empty =
      hex("2F00 0100 02000000 80 07000000 0900000000000000 ED010080 01000000 "
          "02000000 0300000000000000 0000 0000 0000 0000");
  ASSERT_EQ(empty.size(), 49u);
  Result<DirEntry, CodecError> d = decodeDirEntry(empty);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().type, 1);
  EXPECT_EQ(d.value().dev, 2u);
  EXPECT_EQ(d.value().qid, (Qid{9, 7, QTDIR}));
  EXPECT_EQ(d.value().mode.bits, DMDIR | 0755);
  EXPECT_EQ(d.value().atime, 1u);
  EXPECT_EQ(d.value().mtime, 2u);
  EXPECT_EQ(d.value().length, 3u);
  Result<Bytes, CodecError> again = encodeDirEntry(d.value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), empty);

  DirEntry named = d.value();
  named.name = "file";
  named.muid = "m";
  Result<Bytes, CodecError> namedWire = encodeDirEntry(named);
  ASSERT_TRUE(namedWire.ok());
  Result<DirEntry, CodecError> namedBack = decodeDirEntry(namedWire.value());
  ASSERT_TRUE(namedBack.ok());
  EXPECT_EQ(namedBack.value(), named);

  Bytes surplus = empty;
  surplus.push_back(0);
  Bytes sizeOff = empty;
  sizeOff[0] = 46;
  Bytes shortString = empty;
  shortString[47] = 1;
  for (const Bytes& bad : {surplus, sizeOff, shortString, Bytes{}, Bytes{0}, Bytes{0, 0}}) {
    test::CaptureStderr err;
    Result<DirEntry, CodecError> r = decodeDirEntry(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "malformed Dir");
    EXPECT_EQ(err.text(), "") << "a bad directory entry writes no diagnostic";
  }
}

}  // namespace
}  // namespace vardok
