// What a line may hold once peer text is in it, checked from the rule's
// own terms (code points and their shortest forms) rather than from the
// byte ranges that the escape works with, so that the two do not share
// a mistake.  For the tests and the fuzzers alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vardok::test {

// The characters that must never reach a line as they are, although
// UTF-8 can carry them: C0 controls, DEL and the C1 controls, the line
// and paragraph separators, and the bidirectional marks and controls.
constexpr bool actedOnByTerminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// True when `text` is valid UTF-8 throughout (every sequence whole, in its
// shortest form, no surrogate, nothing past U+10FFFF) and holds none of
// the characters above.
inline bool terminalSafe(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    char32_t c = b;
    char32_t least = 0;
    if (b >= 0x80) {
      if ((b & 0xE0) == 0xC0) {
        n = 2, c = b & 0x1F, least = 0x80;
      } else if ((b & 0xF0) == 0xE0) {
        n = 3, c = b & 0x0F, least = 0x800;
      } else if ((b & 0xF8) == 0xF0) {
        n = 4, c = b & 0x07, least = 0x10000;
      } else {
        return false;  // a continuation byte, or f8 and up
      }
    }
    if (text.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (actedOnByTerminal(c)) return false;
    i += n;
  }
  return true;
}

// The peer's bytes back from escaped text: each "\xHH" (lower-case hex)
// as its byte, every other byte as it is.  None when a backslash starts
// anything else, which the escape never writes.
inline std::optional<std::string> unescaped(std::string_view shown) {
  const auto nibble = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    return -1;
  };
  std::string raw;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      raw += shown[i];
      continue;
    }
    if (shown.size() - i < 4 || shown[i + 1] != 'x') return std::nullopt;
    const int hi = nibble(shown[i + 2]);
    const int lo = nibble(shown[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return raw;
}

}  // namespace vardok::test
