// A secret read from the first line of a stream: the client's standard
// input, the server's credential file.  One rule for both, so that the
// file an administrator gives the service is also what `vardok-client -`
// reads from it.
//
//   std::string secret;
//   const WipeOnExit wipeSecret(secret);
//   if (Result<void, std::string> got = readSecretLine(fd, secret, "standard input"); !got) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace vardok {

// The longest secret line: the longest argument the kernel lets a command
// line carry, so that `client -` takes what `client SECRET` could, and a
// stream without a newline, such as /dev/zero, cannot grow the reader
// without end.  The kernel's bound, MAX_ARG_STRLEN, is 32 pages (131,072
// bytes on pages of 4 KiB) and counts the argument's terminating NUL,
// which leaves 131,071 bytes of text.
inline constexpr std::size_t longestSecretLine = std::size_t{32} * 4096 - 1;

// Reads the first line of `fd` into `secret` (empty on entry), its newline
// dropped, to the end of the input when it has none; every other copy is
// wiped.  Fails with "read <source>: <reason>", "... the secret's line is
// longer than 131071 bytes", or "... no secret on its first line" when
// that line is empty.
Result<void, std::string> readSecretLine(int fd, std::string& secret, std::string_view source);

}  // namespace vardok
