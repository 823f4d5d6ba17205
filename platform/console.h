// The unbuffered console: standard output, one write(2) per line.
//
// Each caller formats its whole line, newline included, and hands it over
// at once, so lines of different threads never split one another and the
// console shows events in the order they happen, also through a pipe.
#pragma once

#include <string_view>

namespace vardok {

// Writes `line` to standard output exactly as given (retried on EINTR and
// continued after a short write), under a process-wide lock, so that a line
// of any length is never split by another thread's.  A console that cannot
// be written to is not a failure of the caller: the bytes are dropped.
// Allocates nothing.
void consoleWrite(std::string_view line) noexcept;

// The same for standard error, under its own lock: the log and the codec's
// diagnostic line.
void errorWrite(std::string_view line) noexcept;

// Makes sure that descriptors 0, 1 and 2 are open, opening /dev/null on
// each one that is closed, so that nothing the program opens later (a
// listener, a peer's connection) becomes a standard stream and receives
// console or log lines.  Call it first in main, before anything is opened.
// False when /dev/null cannot be opened; there is then nowhere to say so.
bool openStandardStreams() noexcept;

}  // namespace vardok
