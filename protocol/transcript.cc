// The transcript: the one-line text of a message.
//
// Every line is one `put` of its parts into a TextBuffer, which writes
// them straight into the caller's std::string: literal text as it is,
// numbers in decimal, qids, permissions, data and lists in their own
// forms, and every string of the message escaped, so that no byte a peer
// chose can drive the terminal that shows the line.
// The functions keep no state; the permission-letter table is a constant.
#include "protocol/transcript.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/codec.h"
#include "protocol/graphic_table.h"
#include "protocol/short_copy.h"

namespace vardok {
namespace {

using namespace std::string_view_literals;

constexpr char hexDigits[] = "0123456789abcdef";

// The data text looks at no more than this many bytes.
constexpr std::size_t dataCut = 64;

// A peer's string in a line shows no more than this many of its bytes:
// enough for any file name, which is never longer than 255.
constexpr std::size_t stringCut = transcriptCut;
static_assert(widestEscape == sizeof "\\xHH" - 1, "a byte's escape is its widest form");

// How much of a line may stand before the peer's strings after it show
// their lengths alone ("...(<length> bytes)"): room for eight names of 255
// bytes, or for two strings of 256 escaped ones.  So the longest line a
// message makes (a walk of 16 names, a directory entry's four strings)
// stays within a few KiB, and one peer's line holds a slow console for no
// longer than a few others do.
constexpr std::size_t lineShown = 2048;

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

// A line as it is built, written straight into the caller's string in one
// pass: while the line grows, the string stands at its whole capacity, so
// that a part costs one comparison and one copy, with no length update of
// the string for each literal, number and letter, and no second copy of
// the line from a room of its own.  flush() cuts the string to what was
// added; keep() leaves it at its capacity, for a caller that builds line
// after line in one string and writes out each returned view.
//
// The line leaves no copy of its own anywhere (a line may show a secret or
// a token, such as the client's token reply): its bytes are only in the
// caller's string, which the caller wipes where that matters.  Growing the
// string moves the line as appending to it would.
class TextBuffer {
 public:
  // Adds to what `out` holds, or from its byte `at` on, over what it held
  // from there.
  explicit TextBuffer(std::string& out) : out_(out), start_(out.size()) { open(out.size()); }
  TextBuffer(std::string& out, std::size_t at) : out_(out), start_(at) { open(at); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void add(char c) {
    if (p_ == end_) [[unlikely]]
      grow(1);
    *p_++ = c;
  }
  void add(const char* p, std::size_t n) {
    if (n > room()) [[unlikely]]
      grow(n);
    detail::copyShort(p_, p, n);
    p_ += n;
  }
  void add(std::string_view text) { add(text.data(), text.size()); }

  // Room for `n` bytes, to be written in place and then kept with advance().
  char* space(std::size_t n) {
    if (n > room()) [[unlikely]]
      grow(n);
    return p_;
  }
  void advance(std::size_t n) { p_ += n; }

  // How long the line is so far, from where it started.
  std::size_t length() const { return size() - start_; }

  // The string holds what it held before and what was added, no more.
  void flush() { out_.resize(size()); }
  // The same bytes, at the start of the string, which stays at its capacity.
  std::string_view keep() const { return {out_.data(), size()}; }

 private:
  friend class Cursor;

  std::size_t size() const { return static_cast<std::size_t>(p_ - out_.data()); }
  std::size_t room() const { return static_cast<std::size_t>(end_ - p_); }

  // The string at its whole capacity (zero-filled where it was not used),
  // and the line going on at `at`.
  void open(std::size_t at) {
    if (out_.size() != out_.capacity()) out_.resize(out_.capacity());
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  // Out of line: a usual line fits the room that its string kept.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t at = size();
    out_.resize(std::max(at + n, 2 * out_.size()));
    open(at);
  }

  std::string& out_;
  const std::size_t start_;  // where the line starts in out_
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// The literal text and the numbers of one `put`, written with the
// buffer's position and end held in registers: every byte stored may alias
// any object in memory, the buffer's own fields among them, so a part that
// went through the buffer itself would load both again after each store.
// A part of any other kind is handed the buffer, which takes the position
// first and gives it back after.
class Cursor {
 public:
  explicit Cursor(TextBuffer& out) : out_(out), p_(out.p_), end_(out.end_) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { out_.p_ = p_; }

  char* space(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) [[unlikely]] {
      buffer().grow(n);
      take();
    }
    return p_;
  }
  void advance(std::size_t n) { p_ += n; }

  // The buffer, up to date, for a part that writes through it; take()
  // after.
  TextBuffer& buffer() {
    out_.p_ = p_;
    return out_;
  }
  void take() {
    p_ = out_.p_;
    end_ = out_.end_;
  }

 private:
  TextBuffer& out_;
  char* p_;
  char* end_;
};

// How a byte of peer text is shown where a run reaches it: as it is
// (graphic ASCII, and the space within the most of a run of spaces),
// escaped on its own (C0 controls, DEL, the backslash, and every byte that
// starts no well-formed UTF-8 sequence: continuation bytes, c0, c1 and f5
// to ff), or by the sequence it leads (c2 to f4), as it is when that is a
// graphic character.
// The backslash is escaped so that every "\x" of a line was written here,
// never typed by the peer.
struct ByteRule {
  std::uint8_t size;  // 0: as it is; 1: escaped alone; 2 to 4: the length of its sequence
  // The bounds of the second byte, which rule out overlong forms (e0
  // below a0, f0 below 90), UTF-16 surrogates (ed from a0) and code
  // points past U+10FFFF (f4 from 90); later bytes are 80 to bf.
  std::uint8_t low;
  std::uint8_t high;
  // Every character that this lead starts is shown and counts in no run
  // (c3: U+00C0 to U+00FF, e4 to e9: CJK), so its sequences need no lookup
  // of their own.
  bool allShown;
};

// Whether every code point from `first` to `last`, both at a multiple of
// 32 from the start of a word of the table, is shown as it is and counts
// in no run (neither a mark nor a space).
constexpr bool allGraphic(char32_t first, char32_t last) {
  constexpr std::uint64_t allShown = 0x5555555555555555;  // class 1 in every two bits
  static_assert(static_cast<int>(graphic_table::CharClass::shown) == 1);
  for (char32_t c = first; c <= last; c += 32) {
    if (graphic_table::blocks[graphic_table::blockOf[c >> 8]][(c >> 5) & 7] != allShown)
      return false;
  }
  return true;
}

constexpr std::array<ByteRule, 256> byteRules = [] {
  std::array<ByteRule, 256> t{};
  for (std::size_t b = 0; b < t.size(); ++b) {
    ByteRule& r = t[b];
    if (b < 0x20 || b == 0x7F || b == '\\' || (b >= 0x80 && b <= 0xC1) || b >= 0xF5) {
      r.size = 1;
    } else if (b >= 0xC2) {
      r.size = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      r.low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
      r.high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
      const unsigned shift = 6 * (r.size - 1u);
      const char32_t first = static_cast<char32_t>((b & (0x7Fu >> r.size)) << shift) |
                             static_cast<char32_t>((r.low & 0x3Fu) << (shift - 6));
      const char32_t last = static_cast<char32_t>((b & (0x7Fu >> r.size)) << shift) |
                            static_cast<char32_t>((r.high & 0x3Fu) << (shift - 6)) |
                            ((char32_t{1} << (shift - 6)) - 1);
      r.allShown = allGraphic(first, last);
    }
  }
  return t;
}();

static_assert(byteRules[0xC3].allShown && byteRules[0xE6].allShown && !byteRules[0xC2].allShown &&
                  !byteRules[0xE2].allShown && !byteRules[0xEF].allShown,
              "Latin-1 letters and CJK need no lookup; C1, U+2000 on and U+F000 on do");

// Whether the `r.size` bytes at `p` are one well-formed sequence.
bool wellFormed(const std::uint8_t* p, const ByteRule& r, const std::uint8_t* end) {
  const auto continues = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  return static_cast<std::size_t>(end - p) >= r.size && p[1] >= r.low && p[1] <= r.high &&
         (r.size < 3 || continues(p[2])) && (r.size < 4 || continues(p[3]));
}

// The code point of a well-formed sequence of `n` bytes.
char32_t codePoint(const std::uint8_t* p, std::size_t n) {
  char32_t c = p[0] & (0x7Fu >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3Fu);
  return c;
}

// Where a peer's string stands in a line, which decides what in it could
// pass for the line's own structure, so that a line splits into its
// fields only where the server put them.  Free text (an error's text) is
// the last field of its line.  A name (a user or tree name, a file or
// walk name) stands among further fields, unquoted: a blank in it would
// read as its end, and a bracket as the end of a walk's list, so both are
// escaped.  A string in single quotes (a version, a directory entry's
// strings) would end at a quote of its own, which is escaped.
enum class Field : std::uint8_t { text, name, quoted };

// The ASCII that a field of kind `f` escapes beyond what every text does.
constexpr bool fieldEscapes(std::size_t b, Field f) {
  switch (f) {
    case Field::text: return false;
    case Field::name: return b == ' ' || b == '[' || b == ']';
    case Field::quoted: return b == '\'';
  }
  return false;
}

// The bytes shown as they are whatever stands around them, graphic ASCII
// but the backslash and what the field escapes, for the scans over plain
// text: one lookup a byte at most, and none for a byte of a long run,
// which is passed over eight at a time.  The space is shown only within a
// run of spaces, so it is not plain: the scan stops at it and the run is
// counted.
template <Field F>
constexpr std::array<bool, 256> plainTable = [] {
  std::array<bool, 256> t{};
  for (std::size_t b = 0; b < t.size(); ++b)
    t[b] = byteRules[b].size == 0 && b != ' ' && !fieldEscapes(b, F);
  return t;
}();

// Whether a word of eight bytes holds one that is not plain: 80 or above,
// 20 (the space) or below, 7f, the backslash, or what the field escapes.
// Each test sets the high bit of a byte where it holds, or of a byte after
// one where it holds, never of a word where it holds nowhere.
template <Field F>
constexpr bool anyNotPlain(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = ones * 0x80;
  const auto anyBelow = [](std::uint64_t x, std::uint64_t n) {
    return (x - n * ones) & ~x & highs;
  };
  const auto any = [&](char c) { return anyBelow(w ^ (ones * static_cast<std::uint8_t>(c)), 1); };
  std::uint64_t hit = (w & highs) | anyBelow(w, 0x21) | any(0x7F) | any('\\');
  if constexpr (F == Field::name) hit |= any('[') | any(']');
  if constexpr (F == Field::quoted) hit |= any('\'');
  return hit != 0;
}

// The first byte from `p` on that is not plain, or `end`, eight at a time.
// Out of line, so that the short runs of plain text between two escapes or
// two characters beyond ASCII pay nothing for it.
template <Field F>
[[gnu::noinline]] const std::uint8_t* skipPlainWords(const std::uint8_t* p,
                                                     const std::uint8_t* end) {
  for (std::uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, sizeof w);
    if (anyNotPlain<F>(w)) break;
  }
  while (p != end && plainTable<F>[*p]) ++p;
  return p;
}

// The first byte from `p` on that is not plain, or `end`: byte by byte at
// first, and after eight plain bytes in a row eight at a time.
template <Field F>
const std::uint8_t* skipPlain(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* const first = end - p > 8 ? p + 8 : end;
  while (p != first && plainTable<F>[*p]) ++p;
  return p == first && p != end ? skipPlainWords<F>(p, end) : p;
}

// Characters that a reader cannot count once too many of them stand in a
// row: combining marks stacked on one letter, and spaces that push what
// follows to a row of its own on a terminal that wraps the line.  Past
// the most, the rest of the run is escaped, so that it shows its length.
constexpr unsigned mostMarks = 4;
constexpr unsigned mostSpaces = 8;

// A run of marks or of spaces in the text being escaped: where its last
// character ends, and how many it holds so far, escaped ones included.
// Nothing needs to end a run: a character that does not start where the
// run ends starts a run of its own.
struct Run {
  const std::uint8_t* end = nullptr;
  unsigned length = 0;

  // Counts the character of `n` bytes at `p` into the run; whether it is
  // still within `most` and so shown.
  bool within(const std::uint8_t* p, std::size_t n, unsigned most) {
    length = p == end ? length + 1 : 1;
    end = p + n;
    return length <= most;
  }
};

struct Runs {
  Run marks;
  Run spaces;
};

// The class of the well-formed sequence of `n` bytes at `p`.  Out of line,
// so that the loops over ASCII and over escaped bytes keep their
// registers to themselves.
[[gnu::noinline]] graphic_table::CharClass classOfSequence(const std::uint8_t* p, std::size_t n) {
  return graphic_table::classOf(codePoint(p, n));
}

// Whether the well-formed sequence of `n` bytes at `p` is shown as it is:
// a graphic character that a reader can see, and a mark or a space only
// within the most of its run.  A mark on a blank shows as blank, so it
// counts in the run of spaces as well as in its own; a space in a name
// counts in its run and is escaped wherever it stands.
template <Field F>
bool shownSequence(const std::uint8_t* p, std::size_t n, Runs& runs) {
  using graphic_table::CharClass;
  switch (classOfSequence(p, n)) {
    case CharClass::escaped: return false;
    case CharClass::shown: return true;
    case CharClass::mark: {
      const bool onBlank = p == runs.spaces.end;
      const bool stacked = runs.marks.within(p, n, mostMarks);
      return (!onBlank || runs.spaces.within(p, n, mostSpaces)) && stacked;
    }
    case CharClass::space: return runs.spaces.within(p, n, mostSpaces) && F != Field::name;
  }
  return false;
}

// The end of the text from `p` on that is shown as it is: plain ASCII,
// spaces within their run and well-formed sequences of graphic characters.
// What is not graphic is what a terminal or a reader acts on or cannot be
// sure to see: the C1 controls (9b is CSI), the line and paragraph
// separators, format characters such as the bidirectional controls
// (U+202E shows the rest of the line backwards) and the zero-width ones
// (U+200B hides inside a word), the default-ignorable characters that are
// graphic by category but drawn as nothing (U+034F, the variation
// selectors, the Hangul fillers) and the blank Braille pattern, private
// use, non-characters and unassigned code points.
template <Field F>
const std::uint8_t* skipShown(const std::uint8_t* p, const std::uint8_t* end, Runs& runs) {
  for (;;) {
    p = skipPlain<F>(p, end);
    if (p == end) return p;
    if (*p == ' ') {
      // Counted in a name too, where it is escaped: a mark on it is blank.
      if (!runs.spaces.within(p, 1, mostSpaces) || F == Field::name) return p;
      ++p;
      continue;
    }
    const ByteRule& r = byteRules[*p];
    if (r.size < 2 || !wellFormed(p, r, end)) return p;  // ASCII here: what the field escapes
    if (!r.allShown && !shownSequence<F>(p, r.size, runs)) return p;
    p += r.size;
  }
}

// How many bytes from `p`, where skipShown stopped, are shown escaped: all
// of a character that is not shown, else the one byte that starts no
// well-formed sequence (the bytes after it are looked at anew) or the space.
std::size_t escapedSize(const std::uint8_t* p, const std::uint8_t* end) {
  const ByteRule& r = byteRules[*p];
  return r.size > 1 && wellFormed(p, r, end) ? r.size : 1;
}

void appendHexEscape(TextBuffer& out, std::uint8_t b) {
  const char esc[4] = {'\\', 'x', hexDigits[b >> 4], hexDigits[b & 0xF]};
  out.add(esc, sizeof esc);
}

// The text from `p` to `end`, escaped.  Out of line, so that the plain
// strings of most lines do not pay for the registers its loop needs.
template <Field F>
[[gnu::noinline]] void putEscapedBytes(TextBuffer& out, const std::uint8_t* p,
                                       const std::uint8_t* const end) {
  Runs runs;
  while (p != end) {
    const auto* const shown = p;
    p = skipShown<F>(p, end, runs);  // what is shown as it is goes in one copy
    out.add(reinterpret_cast<const char*>(shown), static_cast<std::size_t>(p - shown));
    if (p == end) return;
    for (const auto* const stop = p + escapedSize(p, end); p != stop; ++p) appendHexEscape(out, *p);
  }
}

// Where the whole sequence of two bytes or more that ends at `end` starts,
// its last byte beyond ASCII; `end` when the bytes there are none (a byte
// that stands alone, escaped anyway).
std::size_t sequenceBefore(const std::uint8_t* base, std::size_t end) {
  std::size_t start = end - 1;  // the sequence's first byte: at most three after it
  while (start != 0 && end - start < 4 && (base[start] & 0xC0) == 0x80) --start;
  const ByteRule& r = byteRules[base[start]];
  if (r.size < 2 || r.size != end - start || !wellFormed(base + start, r, base + end)) return end;
  return start;
}

// Where the text before `end` would end if the spaces and marks at its
// end were taken away: what follows a text is not seen to be part of it
// when it is blank or stacks on its last character.
std::size_t beforeBlankEnd(std::string_view text, std::size_t end) {
  const auto* const base = reinterpret_cast<const std::uint8_t*>(text.data());
  while (end != 0) {
    if (base[end - 1] == ' ') {
      --end;
      continue;
    }
    if (base[end - 1] < 0x80) return end;
    // Only a whole sequence: a byte that stands alone ends the look back.
    const std::size_t start = sequenceBefore(base, end);
    if (start == end) return end;
    const graphic_table::CharClass c = classOfSequence(base + start, end - start);
    if (c != graphic_table::CharClass::space && c != graphic_table::CharClass::mark) return end;
    end = start;
  }
  return end;
}

// Where the text before `end` would end if what is set aside after a cut's
// form were taken away: blanks and marks (beforeBlankEnd), and characters
// beyond ASCII that read as no part of the form, which a terminal may
// draw as nothing (a musical null notehead, a skin tone modifier alone).
// A text that so ends in a character that a reader can see is escaped
// like a cut too: a reader cannot tell which of them it sees.
std::size_t beforeSetAside(std::string_view text, std::size_t end) {
  const auto* const base = reinterpret_cast<const std::uint8_t*>(text.data());
  for (;;) {
    end = beforeBlankEnd(text, end);
    if (end == 0 || base[end - 1] < 0x80) return end;
    const std::size_t start = sequenceBefore(base, end);
    if (start == end) return end;
    const char32_t c = codePoint(base + start, end - start);
    if (graphic_table::classOf(c) != graphic_table::CharClass::shown ||
        graphic_table::cutLookalike(c) != nullptr)
      return end;
    end = start;
  }
}

// Reads a text back from its end one character of a cut's form at a time:
// ASCII as it is, a character beyond it as the ASCII it reads as
// (graphic_table::cutLookalike), so that "\u2026(\uff15 bytes)" reads as
// "...(5 bytes)".  Zero once nothing is left or a character reads as none.
class FormReader {
 public:
  FormReader(std::string_view text, std::size_t end)
      : base_(reinterpret_cast<const std::uint8_t*>(text.data())), end_(end) {}

  char next() {
    if (left_ != 0) return ascii_[--left_];
    if (end_ == 0) return 0;
    if (base_[end_ - 1] < 0x80) {
      at_ = --end_;
      return static_cast<char>(base_[at_]);
    }
    const std::size_t start = sequenceBefore(base_, end_);
    if (start == end_) return 0;
    ascii_ = graphic_table::cutLookalike(codePoint(base_ + start, end_ - start));
    if (ascii_ == nullptr) return 0;
    left_ = std::strlen(ascii_);
    at_ = end_ = start;
    return ascii_[--left_];
  }
  // Where the character that gave the last one starts.
  std::size_t at() const { return at_; }

 private:
  const std::uint8_t* base_;
  std::size_t end_;
  std::size_t at_ = 0;
  const char* ascii_ = nullptr;
  std::size_t left_ = 0;
};

// Where the text's end that reads as the form of a cut, "...(<digits>
// bytes)" with what is set aside after it, starts; the text's size when
// it does not end so.
std::size_t cutFormAt(std::string_view text) {
  FormReader r(text, beforeSetAside(text, text.size()));
  const auto reads = [&r](std::string_view form) {
    for (std::size_t i = form.size(); i-- > 0;)
      if (r.next() != form[i]) return false;
    return true;
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!reads(" bytes)")) return text.size();
  char c = r.next();
  if (!digit(c)) return text.size();
  while (digit(c = r.next())) {
  }
  if (c != '(' || !reads("...")) return text.size();
  return r.at();
}

// A text that may end in the form of a cut, which a reader cannot tell
// from the end of the line.  A text that a peer made so is escaped as
// usual up to that form and wholly from there, so that only a real cut
// reads as one.  Out of line, as a usual text ends otherwise.
template <Field F>
[[gnu::noinline]] void putEndingLikeACut(TextBuffer& out, std::string_view text) {
  const std::size_t form = cutFormAt(text);
  const auto* const p = reinterpret_cast<const std::uint8_t*>(text.data());
  putEscapedBytes<F>(out, p, p + form);
  for (const char c : text.substr(form)) appendHexEscape(out, static_cast<std::uint8_t>(c));
}

template <Field F>
void putEscaped(TextBuffer& out, std::string_view text) {
  // A text that ends in ")", a space or a character beyond ASCII may end
  // in the form of a cut; the last two are never plain anyway.
  if (!text.empty() && (text.back() == ')' || text.back() == ' ' ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) [[unlikely]]
    return putEndingLikeACut<F>(out, text);
  // The strings of most lines (a version, a user name, an error text) are
  // plain ASCII throughout, which is shown as it is whatever stands around
  // it: one scan and one copy.
  const auto* const p = reinterpret_cast<const std::uint8_t*>(text.data());
  if (skipPlain<F>(p, p + text.size()) == p + text.size()) return out.add(text);
  putEscapedBytes<F>(out, p, p + text.size());
}

// "00" to "99": a number is written two digits at a time.
constexpr std::array<char, 200> digitPairs = [] {
  std::array<char, 200> t{};
  for (std::size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// 10^0 to 10^19, the bounds between counts of decimal digits.
constexpr std::array<std::uint64_t, 20> powersOfTen = [] {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t p = 1;
  for (std::uint64_t& e : t) {
    e = p;
    p *= 10;
  }
  return t;
}();

// How many decimal digits `v` has (0 has one): the number of its bits
// times log10(2) (1233 / 4096) gives the count or one less, and a
// comparison tells which.
constexpr unsigned decimalDigits(std::uint64_t v) {
  const std::uint64_t w = v | 1;  // as many digits as v, and at least one bit
  const unsigned guess = static_cast<unsigned>(std::bit_width(w)) * 1233u >> 12;
  return guess + (w >= powersOfTen[guess] ? 1u : 0u);
}
static_assert(decimalDigits(0) == 1 && decimalDigits(9) == 1 && decimalDigits(10) == 2 &&
                  decimalDigits(99) == 2 && decimalDigits(100) == 3 &&
                  decimalDigits(4294967295u) == 10 && decimalDigits(~std::uint64_t{0}) == 20 &&
                  decimalDigits(9999999999999999999u) == 19 &&
                  decimalDigits(10000000000000000000u) == 20,
              "digit counts at the bounds between them");

// Writes `v` in decimal at `at`, its `digits` digits, from the last one
// back.  W is the narrowest word that holds the value, whose division by
// a constant is the cheaper multiplication.
template <class W>
void writeDecimal(char* at, W v, unsigned digits) {
  char* p = at + digits;
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    p -= 2;
    std::memcpy(p, &digitPairs[pair], 2);
  }
  if (v >= 10) {
    std::memcpy(p - 2, &digitPairs[static_cast<std::size_t>(v) * 2], 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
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
// A peer's string in a field of its own kind (see Field); a plain
// std::string is free text.
struct NameOf {
  std::string_view s;
};
struct QuotedOf {
  std::string_view s;
};
// A walk's names: a list of names, a record's or as they lie on the wire.
template <class List>
struct NamesOf {
  const List& names;
};
template <class List>
NamesOf<List> namesOf(const List& names) {
  return {names};
}
// Rstat and Twstat: the stat field decoded once, as a record or in place;
// the entry's text when it decodes, else the byte-count form.  The decode
// failure leaves no other trace.
template <class Entry>
struct StatOf {
  Result<Entry, CodecError> entry;
  std::size_t size;
};

// Every part of a line goes through one of these.  They are declared before
// `put` so that it finds each of them, the ones that call `put` included.
template <std::size_t N>
void putOne(TextBuffer& out, const char (&literal)[N]);
void putOne(TextBuffer& out, std::string_view peer);
void putOne(TextBuffer& out, NameOf name);
void putOne(TextBuffer& out, QuotedOf quoted);
template <class List>
void putOne(TextBuffer& out, const NamesOf<List>& list);
template <std::unsigned_integral N>
inline void putOne(TextBuffer& out, N v);
void putOne(TextBuffer& out, AltOctal v);
void putOne(TextBuffer& out, const Qid& q);
void putOne(TextBuffer& out, FileMode perm);
void putOne(TextBuffer& out, const DirEntry& d);
void putOne(TextBuffer& out, const DirEntryView& d);
void putOne(TextBuffer& out, DataOf data);
template <class Entry>
void putOne(TextBuffer& out, const StatOf<Entry>& s);
template <class T>
void putOne(TextBuffer& out, const std::vector<T>& list);
void putOne(TextBuffer& out, const WireQids& list);

// Literal text and numbers go through the cursor; every other part
// through the buffer.
template <std::size_t N>
[[gnu::always_inline]] inline void putPart(Cursor& c, const char (&literal)[N]) {
  std::memcpy(c.space(N - 1), literal, N - 1);
  c.advance(N - 1);
}
template <std::unsigned_integral N>
[[gnu::always_inline]] inline void putPart(Cursor& c, N v) {
  using Word = std::conditional_t<sizeof(N) <= 4, std::uint32_t, std::uint64_t>;
  const unsigned digits = decimalDigits(v);
  writeDecimal<Word>(c.space(digits), static_cast<Word>(v), digits);
  c.advance(digits);
}
template <class Part>
requires(!std::unsigned_integral<Part>)
    [[gnu::always_inline]] inline void putPart(Cursor& c, const Part& part) {
  putOne(c.buffer(), part);
  c.take();
}

template <class... Parts>
void put(TextBuffer& out, const Parts&... parts) {
  Cursor c(out);
  (putPart(c, parts), ...);
}

template <std::size_t N>
void putOne(TextBuffer& out, const char (&literal)[N]) {
  out.add(literal, N - 1);
}

// A string longer than stringCut: its first stringCut bytes, escaped as a
// text of their own (a character cut in two shows its taken bytes as
// \xHH), and its whole length.  Out of line, so that the short strings of
// every usual line pay nothing for it.
template <Field F>
[[gnu::noinline]] void putCut(TextBuffer& out, std::string_view peer) {
  putEscaped<F>(out, peer.substr(0, stringCut));
  put(out, "...(", peer.size(), " bytes)");
}

// Every std::string of a message or an entry came from a peer.  One past
// the cut is shown cut, and once the line is long, one that is not empty
// is shown by its length alone, so that a peer's strings cost the console
// a line of bounded length.
template <Field F>
void putPeer(TextBuffer& out, std::string_view peer) {
  if (out.length() >= lineShown && !peer.empty()) [[unlikely]]
    return put(out, "...(", peer.size(), " bytes)");
  if (peer.size() > stringCut) [[unlikely]]
    return putCut<F>(out, peer);
  putEscaped<F>(out, peer);
}

void putOne(TextBuffer& out, std::string_view peer) { putPeer<Field::text>(out, peer); }
void putOne(TextBuffer& out, NameOf name) { putPeer<Field::name>(out, name.s); }
void putOne(TextBuffer& out, QuotedOf quoted) { putPeer<Field::quoted>(out, quoted.s); }

// A number in decimal, in place: every line has two or more, so they take
// neither a call nor a buffer of their own.
template <std::unsigned_integral N>
[[gnu::always_inline]] inline void putOne(TextBuffer& out, N v) {
  using Word = std::conditional_t<sizeof(N) <= 4, std::uint32_t, std::uint64_t>;
  const unsigned digits = decimalDigits(v);
  char* at = out.space(digits);
  writeDecimal<Word>(at, static_cast<Word>(v), digits);
  out.advance(digits);
}

void putOne(TextBuffer& out, AltOctal v) {
  out.add('0');
  if (v.bits == 0) return;
  char buf[11];
  const auto r = std::to_chars(buf, buf + sizeof buf, v.bits, 8);
  out.add(buf, static_cast<std::size_t>(r.ptr - buf));
}

// "(%.16x %d %s)": the path zero-filled to 16 hexadecimal digits, the
// version, and a letter for each of the four type bits that show; written
// in place, in room for the longest.
void putOne(TextBuffer& out, const Qid& q) {
  constexpr std::size_t most = 1 + 16 + 1 + 10 + 1 + 4 + 1;
  char* const start = out.space(most);
  char* p = start;
  *p++ = '(';
  std::uint64_t v = q.path;
  for (int i = 15; i >= 0; --i, v >>= 4) p[i] = hexDigits[v & 0xF];
  p += 16;
  *p++ = ' ';
  const unsigned digits = decimalDigits(q.vers);
  writeDecimal<std::uint32_t>(p, q.vers, digits);
  p += digits;
  *p++ = ' ';
  if (q.type & QTDIR) *p++ = 'd';
  if (q.type & QTAPPEND) *p++ = 'a';
  if (q.type & QTEXCL) *p++ = 'l';
  if (q.type & QTAUTH) *p++ = 'A';
  *p++ = ')';
  out.advance(static_cast<std::size_t>(p - start));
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

template <class Entry>
void putEntry(TextBuffer& out, const Entry& d) {
  put(out, "'", QuotedOf{d.name}, "' '", QuotedOf{d.uid}, "' '", QuotedOf{d.gid}, "' '",
      QuotedOf{d.muid}, "' q ", d.qid, " m ", AltOctal{d.mode.bits}, " at ", d.atime, " mt ",
      d.mtime, " l ", d.length, " t ", d.type, " d ", d.dev);
}
void putOne(TextBuffer& out, const DirEntry& d) { putEntry(out, d); }
void putOne(TextBuffer& out, const DirEntryView& d) { putEntry(out, d); }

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

template <class Entry>
void putOne(TextBuffer& out, const StatOf<Entry>& s) {
  if (s.entry) return put(out, " stat ", s.entry.value());
  put(out, " stat(", s.size, " bytes)");
}

// "[", the elements one blank apart, "]".
template <class List>
void putList(TextBuffer& out, const List& list) {
  out.add('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.add(' ');
    putOne(out, list[i]);
  }
  out.add(']');
}
template <class T>
void putOne(TextBuffer& out, const std::vector<T>& list) {
  putList(out, list);
}
void putOne(TextBuffer& out, const WireQids& list) { putList(out, list); }

template <class List>
void putOne(TextBuffer& out, const NamesOf<List>& list) {
  out.add('[');
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (i != 0) out.add(' ');
    putOne(out, NameOf{list.names[i]});
  }
  out.add(']');
}

// The stat field decoded once, as a record or in place like its message.
StatOf<DirEntry> statOf(const Message& m) { return {decodeDirEntry(m.stat), m.stat.size()}; }
StatOf<DirEntryView> statOf(const MessageView& m) {
  return {decodeDirEntryView(m.stat), m.stat.size()};
}

// One statement per type, in the order of the type codes.  "iouint" and
// "FidRwstat" are the established spellings, kept for log readers.
// M is a Message or a MessageView, whose lines are the same.
template <class M>
void putMessage(TextBuffer& out, const M& m, DataText data) {
  const auto stat = [&m] { return statOf(m); };
  const DataOf shown{m.data, data};
  // Rread and Twrite count the bytes in data, whole and uncut; never the count field.
  switch (m.type) {
    case Tversion:
      return put(out, "Tversion tag ", m.tag, " msize ", m.msize, " version '", QuotedOf{m.version},
                 "'");
    case Rversion:
      return put(out, "Rversion tag ", m.tag, " msize ", m.msize, " version '", QuotedOf{m.version},
                 "'");
    case Tauth:
      return put(out, "Tauth tag ", m.tag, " afid ", m.afid, " uname ", NameOf{m.uname}, " aname ",
                 NameOf{m.aname});
    case Rauth: return put(out, "Rauth tag ", m.tag, " qid ", m.aqid);
    case Tattach:
      return put(out, "Tattach tag ", m.tag, " fid ", m.fid, " afid ", m.afid, " uname ",
                 NameOf{m.uname}, " aname ", NameOf{m.aname});
    case Rattach: return put(out, "Rattach tag ", m.tag, " qid ", m.qid);
    case Rerror: return put(out, "Rerror tag ", m.tag, " ename ", m.ename);
    case Tflush: return put(out, "Tflush tag ", m.tag, " oldtag ", m.oldtag);
    case Rflush: return put(out, "Rflush tag ", m.tag);
    case Twalk:
      return put(out, "Twalk tag ", m.tag, " fid ", m.fid, " newfid ", m.newfid, " wname ",
                 namesOf(m.wname));
    case Rwalk: return put(out, "Rwalk tag ", m.tag, " wqid ", m.wqid);
    case Topen: return put(out, "Topen tag ", m.tag, " fid ", m.fid, " mode ", m.mode);
    case Ropen: return put(out, "Ropen tag ", m.tag, " qid ", m.qid, " iouint ", m.iounit);
    case Tcreate:
      return put(out, "Tcreate tag ", m.tag, " fid ", m.fid, " name ", NameOf{m.name}, " perm ",
                 m.perm, " mode ", m.mode);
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
  putEscaped<Field::text>(buffer, text);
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

namespace {

// The line of a record of either kind, at `at` of `line`: the one loop of
// the console's hot path, flattened into each of its two callers below.
template <class M>
[[gnu::always_inline]] inline std::string_view lineOf(std::string& line, std::size_t at,
                                                      std::string_view mark, const M& m,
                                                      DataText data) {
  TextBuffer buffer(line, at);
  buffer.add(mark);
  putMessage(buffer, m, data);
  buffer.add('\n');
  return buffer.keep();
}

}  // namespace

std::string_view messageLine(std::string& line, std::string_view mark, const Message& m,
                             DataText data) {
  return messageLine(line, 0, mark, m, data);
}

[[gnu::flatten]] std::string_view messageLine(std::string& line, std::size_t at,
                                              std::string_view mark, const Message& m,
                                              DataText data) {
  return lineOf(line, at, mark, m, data);
}

std::string_view messageLine(std::string& line, std::string_view mark, const MessageView& m,
                             DataText data) {
  return messageLine(line, 0, mark, m, data);
}

[[gnu::flatten]] std::string_view messageLine(std::string& line, std::size_t at,
                                              std::string_view mark, const MessageView& m,
                                              DataText data) {
  return lineOf(line, at, mark, m, data);
}

std::string messageText(const Message& m, DataText data) {
  std::string out;
  appendMessageText(out, m, data);
  return out;
}

}  // namespace vardok
