// Code points of every General Category, with the neighbours of the ones
// that are escaped, and whether the console shows each as it is: only a
// graphic character (L*, M*, N*, P*, S*, Zs) is shown, and of those not
// the ones that are drawn as nothing (the Default_Ignorable_Code_Points
// and the blank Braille pattern).  Then the texts whose escape depends on
// what stands around a character: runs of marks and of spaces, and the
// form of a cut at the end of a text.  The categories are
// those of the Unicode version below, the one that the escape's table was
// made from; a table made from a later version is checked against these
// rows again (a code point unassigned here may have become a letter).
// For the escape's table test and the consoles of both programs.
#pragma once

#include <string>
#include <vector>

namespace vardok::test {

inline constexpr char graphicCasesVersion[] = "15.0.0";

struct GraphicCase {
  const char* category;
  char32_t c;
  bool shown;
};

inline const std::vector<GraphicCase>& graphicCases() {
  static const std::vector<GraphicCase> all = {
      // Shown: one or more of each graphic category.
      {"Lu", 0x00C0, true},
      {"Ll", 0x00DF, true},
      {"Lt", 0x01C5, true},
      {"Lm", 0x02B0, true},
      {"Lo", 0x65E5, true},
      {"Lo", 0x20000, true},  // four bytes
      {"Lo", 0xD7FB, true},   // the last letter before the unassigned run and the surrogates
      {"Mn", 0x0301, true},
      {"Mn", 0x11F00, true},  // new in 15.0
      {"Mn", 0x034E, true},   // before the combining grapheme joiner
      {"Mn", 0x0350, true},   // after it
      {"Lo", 0x115E, true},   // before the Hangul fillers
      {"Lo", 0x1161, true},
      {"Lo", 0x3163, true},
      {"Lo", 0x3165, true},
      {"Lm", 0xFF9F, true},
      {"Lo", 0xFFA1, true},
      {"Sm", 0x27FF, true},  // before the blank Braille pattern
      {"So", 0x2801, true},  // after it
      {"So", 0xFDFF, true},  // before the variation selectors
      {"Po", 0xFE10, true},  // after them
      {"Mc", 0x0903, true},
      {"Me", 0x20DD, true},
      {"Nd", 0x0660, true},
      {"Nl", 0x2160, true},
      {"No", 0x00B2, true},
      {"No", 0x2070, true},  // after the invisible operators and bidirectional controls
      {"Pc", 0x203F, true},
      {"Pd", 0x2010, true},  // after U+200F
      {"Ps", 0x2045, true},
      {"Pe", 0x2046, true},
      {"Pi", 0x00AB, true},
      {"Pf", 0x00BB, true},
      {"Po", 0x00A1, true},
      {"Po", 0xFF01, true},  // after U+FEFF
      {"Sm", 0x00D7, true},
      {"Sc", 0x20AC, true},
      {"Sk", 0x00B4, true},
      {"So", 0x2713, true},
      {"So", 0x1F600, true},
      {"So", 0x1FAF7, true},  // new in 15.0
      {"So", 0xFFFC, true},   // after the interlinear annotation characters
      {"So", 0xFFFD, true},
      {"Zs", 0x00A0, true},
      {"Zs", 0x200A, true},  // before U+200B
      {"Zs", 0x202F, true},  // after U+202E
      {"Zs", 0x205F, true},  // before U+2060
      {"Zs", 0x3000, true},
      // Escaped: every other category.
      {"Cc", 0x0085, false},
      {"Cc", 0x009B, false},
      {"Cf", 0x00AD, false},
      {"Cf", 0x061C, false},
      {"Cf", 0x200B, false},
      {"Cf", 0x200C, false},
      {"Cf", 0x200D, false},
      {"Cf", 0x202E, false},
      {"Cf", 0x2060, false},
      {"Cf", 0x2064, false},
      {"Cf", 0x2066, false},
      {"Cf", 0xFEFF, false},
      {"Cf", 0xFFF9, false},
      {"Cf", 0xFFFB, false},
      {"Cf", 0xE0001, false},
      {"Cf", 0xE0020, false},
      {"Cf", 0xE007F, false},
      // Graphic by category, but drawn as nothing: default-ignorable.
      {"Mn", 0x034F, false},  // combining grapheme joiner
      {"Lo", 0x115F, false},  // Hangul choseong filler
      {"Lo", 0x1160, false},  // Hangul jungseong filler
      {"Mn", 0x17B4, false},  // Khmer vowel inherent
      {"Mn", 0x180B, false},  // Mongolian free variation selector
      {"Lo", 0x3164, false},  // Hangul filler
      {"Mn", 0xFE00, false},  // variation selectors
      {"Mn", 0xFE0F, false},
      {"Lo", 0xFFA0, false},  // halfwidth Hangul filler
      {"Mn", 0xE0100, false},
      {"Mn", 0xE01EF, false},
      // Graphic by category, but blank: the blank Braille pattern.
      {"So", 0x2800, false},
      {"Zl", 0x2028, false},
      {"Zp", 0x2029, false},
      {"Co", 0xE000, false},
      {"Co", 0xF8FF, false},
      {"Co", 0xF0000, false},
      {"Co", 0x10FFFD, false},
      {"Cn", 0xFDD0, false},  // non-characters
      {"Cn", 0xFDEF, false},
      {"Cn", 0xFFFE, false},
      {"Cn", 0xFFFF, false},
      {"Cn", 0x1FFFE, false},
      {"Cn", 0x10FFFF, false},
      {"Cn", 0x0378, false},  // unassigned
      {"Cn", 0x2065, false},
      {"Cn", 0xD7FF, false},
      {"Cn", 0xFEFE, false},
      {"Cn", 0xFFF8, false},
      {"Cn", 0x3134B, false},
      {"Cn", 0xE0080, false},
      {"Cn", 0x40000, false},
  };
  return all;
}

// The UTF-8 form of `c`, written out by its length classes; surrogates
// included, as a peer may send them.
inline std::string utf8Of(char32_t c) {
  const auto byte = [](char32_t v) { return static_cast<char>(v); };
  if (c < 0x80) return {byte(c)};
  if (c < 0x800) return {byte(0xC0 | (c >> 6)), byte(0x80 | (c & 0x3F))};
  if (c < 0x10000)
    return {byte(0xE0 | (c >> 12)), byte(0x80 | ((c >> 6) & 0x3F)), byte(0x80 | (c & 0x3F))};
  return {byte(0xF0 | (c >> 18)), byte(0x80 | ((c >> 12) & 0x3F)), byte(0x80 | ((c >> 6) & 0x3F)),
          byte(0x80 | (c & 0x3F))};
}

// Each byte of `raw` as "\xHH".
inline std::string hexEscaped(const std::string& raw) {
  const char hex[] = "0123456789abcdef";
  std::string esc;
  for (const char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    esc += std::string("\\x") + hex[b >> 4] + hex[b & 15];
  }
  return esc;
}

// Each byte of `raw` as "\xHH", `n` times over.
inline std::string hexEscaped(const std::string& raw, std::size_t n) {
  std::string esc;
  for (std::size_t i = 0; i < n; ++i) esc += hexEscaped(raw);
  return esc;
}

// Every case in a row between letters, and the text the console shows for it.
// The cases come in two halves, each shorter than the 256 bytes past which
// a transcript line cuts a peer's string, so a line shows every one of them.
struct GraphicRun {
  std::string raw;
  std::string shown;
};

inline GraphicRun graphicRun(std::size_t half) {
  const auto& all = graphicCases();
  const std::size_t mid = all.size() / 2;
  const std::size_t from = half == 0 ? 0 : mid;
  const std::size_t to = half == 0 ? mid : all.size();
  GraphicRun run;
  for (std::size_t i = from; i < to; ++i) {
    const std::string raw = utf8Of(all[i].c);
    run.raw += raw + "a";
    run.shown += (all[i].shown ? raw : hexEscaped(raw)) + "a";
  }
  return run;
}

// Where a peer's text stands in a line: free text (an error's text, the
// last field of its line), a name among further fields (a user, tree,
// file or walk name), or a string in single quotes (a version, a
// directory entry's strings).
enum class FieldKind { text, name, quoted };

// How a field of `kind` shows a text that free text shows as `shown`: in a
// name every blank that would show (a space of any kind) and every
// bracket is escaped too, so that the name cannot end early or close a
// walk's list; in a quoted string every quote, so that it cannot end
// early.  A real cut at the end, "...(N bytes)", is the line's own and
// stays as it is.
inline std::string shownIn(FieldKind kind, const std::string& shown) {
  if (kind == FieldKind::text) return shown;
  std::size_t body = shown.size();
  const std::size_t cut = shown.rfind("...(");
  if (cut != std::string::npos && shown.size() > cut + 11 &&
      shown.compare(shown.size() - 7, 7, " bytes)") == 0 &&
      shown.find_first_not_of("0123456789", cut + 4) == shown.size() - 7)
    body = cut;
  const auto isBlank = [](char32_t c) {
    return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::string out;
  for (std::size_t i = 0; i < body;) {
    const auto lead = static_cast<unsigned char>(shown[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3Fu);
    const std::string one = shown.substr(i, n);
    const bool escaped = kind == FieldKind::name ? isBlank(c) || c == '[' || c == ']' : c == '\'';
    out += escaped ? hexEscaped(one) : one;
    i += n;
  }
  return out + shown.substr(body);
}

// A text whose escape depends on what stands around its characters.
struct ContextCase {
  const char* name;
  std::string raw;
  std::string shown;
};

// Runs of combining marks (at most four in a row are shown), runs of
// spaces of any kind (at most eight, a mark on a blank counted as a blank),
// the form "...(N bytes)" of a cut at the end of a text, which a text of
// its own may not end in, also where it only reads so (compatibility
// characters in it, invisible ones after it), and texts that would forge
// the fields of a line where they stand (shownIn).  Each one shorter than
// the cut of a peer's string, so that a line shows it whole.
inline const std::vector<ContextCase>& contextCases() {
  const auto times = [](std::size_t n, const std::string& piece) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string acute = "\u0301", sp = " ", check = "\u2713 Secret verified (reconnection)";
  static const std::vector<ContextCase> all = {
      {"four marks on a letter", "e" + times(4, acute), "e" + times(4, acute)},
      {"forty marks on a letter", "e" + times(40, acute),
       "e" + times(4, acute) + hexEscaped(acute, 36)},
      {"marks of every kind in one run", "a\u0301\u0903\u20dd\u0302\u0303\u0301",
       "a\u0301\u0903\u20dd\u0302" + hexEscaped("\u0303\u0301")},
      {"a letter starts a new run", "a" + times(4, acute) + "b" + times(4, acute),
       "a" + times(4, acute) + "b" + times(4, acute)},
      {"an escaped character ends a run", "a" + times(4, acute) + "\u200b" + times(4, acute),
       "a" + times(4, acute) + hexEscaped("\u200b") + times(4, acute)},
      {"a grapheme joiner among marks", "a" + times(3, acute) + "\u034f" + times(3, acute),
       "a" + times(3, acute) + hexEscaped("\u034f") + times(3, acute)},
      {"marks at the start of a text", times(6, acute), times(4, acute) + hexEscaped(acute, 2)},
      {"eight spaces", "a" + times(8, sp) + "b", "a" + times(8, sp) + "b"},
      {"nine spaces", "a" + times(9, sp) + "b", "a" + times(8, sp) + "\\x20b"},
      {"a line of its own made of spaces", times(53, sp) + check + times(48, sp),
       times(8, sp) + hexEscaped(sp, 45) + check + times(8, sp) + hexEscaped(sp, 40)},
      {"spaces of every kind in one run", "    \u00a0\u00a0\u3000\u2003 \u00a0\u202f",
       "    \u00a0\u00a0\u3000\u2003" + hexEscaped(" \u00a0\u202f")},
      {"spaces apart", times(8, sp) + "." + times(8, sp) + "\u00a0",
       times(8, sp) + "." + times(8, sp) + hexEscaped("\u00a0")},
      {"a forged cut", "abc...(70000 bytes)", "abc" + hexEscaped("...(70000 bytes)")},
      {"a forged cut alone", "...(1 bytes)", hexEscaped("...(1 bytes)")},
      {"a forged cut and a space", "x...(5 bytes) ", "x" + hexEscaped("...(5 bytes) ")},
      {"a forged cut and spaces of other kinds", "x...(5 bytes)\u00a0\u2009",
       "x" + hexEscaped("...(5 bytes)\u00a0\u2009")},
      {"a forged cut and a mark", "x...(5 bytes)\u0301", "x" + hexEscaped("...(5 bytes)\u0301")},
      {"no cut: a letter after it", "a...(7 bytes) b", "a...(7 bytes) b"},
      {"a byte that starts nothing at the end", "a)\xff", "a)" + hexEscaped("\xff")},
      {"a forged cut after a forged cut", "...(1 bytes)....(22 bytes)",
       "...(1 bytes)." + hexEscaped("...(22 bytes)")},
      {"no cut: no digits", "a...( bytes)", "a...( bytes)"},
      {"no cut: two dots", "a..(7 bytes)", "a..(7 bytes)"},
      {"no cut: not at the end", "a...(7 bytes).", "a...(7 bytes)."},
      {"no cut: another word", "a...(7 byte)", "a...(7 byte)"},
      // A mark on a blank shows as blank: it does not end the run.
      {"a mark between runs of spaces", "a" + times(8, sp) + acute + times(8, sp) + check,
       "a" + times(8, sp) + hexEscaped(acute) + hexEscaped(sp, 8) + check},
      {"a mark on a blank within the run", "a " + acute + "b", "a " + acute + "b"},
      // The form of a cut as it reads, not only as its bytes are.
      {"a cut of an ellipsis", "x\u2026(5 bytes)", "x" + hexEscaped("\u2026(5 bytes)")},
      {"a cut of one dot leaders", "x\u2024\u2024\u2024(5 bytes)",
       "x" + hexEscaped("\u2024\u2024\u2024(5 bytes)")},
      {"a cut of a fullwidth digit", "x...(\uff15 bytes)", "x" + hexEscaped("...(\uff15 bytes)")},
      {"a cut of fullwidth parentheses and a no-break space", "x...\uff085\u00a0bytes\uff09",
       "x" + hexEscaped("...\uff085\u00a0bytes\uff09")},
      {"a cut and a null notehead", "...(5 bytes)\U0001d159", hexEscaped("...(5 bytes)\U0001d159")},
      {"a cut and a skin tone", "...(5 bytes)\U0001f3fb", hexEscaped("...(5 bytes)\U0001f3fb")},
      {"no cut: a fullwidth letter before it", "a\uff41(5 bytes)", "a\uff41(5 bytes)"},
      // Texts that forge the fields of a line where they stand, shown so
      // as free text; a name or a quoted string escapes them (shownIn).
      {"a name that forges fields", "agent aname  afid 7", "agent aname  afid 7"},
      {"a quote that ends a quoted string", "9P2000' msize 65535 version '9P2000",
       "9P2000' msize 65535 version '9P2000"},
      {"a walk name that closes its list", "a] wname [b", "a] wname [b"},
  };
  return all;
}

}  // namespace vardok::test
