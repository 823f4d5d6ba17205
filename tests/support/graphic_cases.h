// Code points of every General Category, with the neighbours of the ones
// that are escaped, and whether the console shows each as it is: only a
// graphic character (L*, M*, N*, P*, S*, Zs) is shown.  The categories are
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
      {"Mn", 0xE0100, true},  // after the tag characters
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

}  // namespace vardok::test
