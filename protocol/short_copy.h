// The copy of a short run of bytes, for the codec's writer and the
// transcript's line, whose parts are mostly short (a version, a name, a
// field's name, a run of plain text between two escapes).
// Not installed: nothing of the library's interface uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vardok::detail {

// Copies `n` bytes from `from` to `to` (which do not overlap): up to 16
// bytes in two moves that may overlap, without a call, and longer ones by
// memcpy.
inline void copyShort(void* to, const void* from, std::size_t n) {
  auto* const d = static_cast<std::uint8_t*>(to);
  const auto* const s = static_cast<const std::uint8_t*>(from);
  const auto two = [d, s, n](auto first) {
    auto last = first;
    std::memcpy(&first, s, sizeof first);
    std::memcpy(&last, s + n - sizeof last, sizeof last);
    std::memcpy(d, &first, sizeof first);
    std::memcpy(d + n - sizeof last, &last, sizeof last);
  };
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    two(std::uint64_t{});
  } else if (n >= 4) {
    two(std::uint32_t{});
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace vardok::detail
