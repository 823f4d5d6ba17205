// The unbuffered console: standard output, one write(2) per line.
//
// Each caller formats its whole line, newline included, and hands it over
// at once, so lines of different threads never split one another and the
// console shows events in the order they happen, also through a pipe.
#pragma once

#include <string_view>

namespace vardok {

// Writes `line` to standard output exactly as given, in one write (retried
// on EINTR and continued after a short write).  A console that cannot be
// written to is not a failure of the caller: the bytes are dropped.
void consoleWrite(std::string_view line);

// The same for standard error: the log and the codec's diagnostic line.
void errorWrite(std::string_view line);

}  // namespace vardok
