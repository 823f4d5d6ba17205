/*
 * Collects random bytes in a stack buffer, spells them out as text and wipes the buffer, ending
 * the process rather than returning a partly filled value.
 */
#include "platform/random_hex.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "protocol/error.h"

namespace vardok {

std::string randomHex() {
  std::uint8_t raw[16];
  std::size_t have = 0;
  while (have < sizeof raw) {
    // A short read advances `have`, so the next call fills only the rest.
    ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string msg = "random source failed: ";
      msg += n < 0 ? errnoText(errno) : "no bytes";
      msg += '\n';
      errorWrite(msg);
      // Skips atexit handlers and static destructors.
      std::_Exit(2);
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    // Byte 0xA7 at i = 1 gives hex[2] = 'a', hex[3] = '7'.
    hex[2 * i] = digits[raw[i] >> 4];
    hex[2 * i + 1] = digits[raw[i] & 0x0F];
  }
  ::explicit_bzero(raw, sizeof raw);  // the string's equal, left on the stack otherwise
  return hex;
}

}  // namespace vardok
