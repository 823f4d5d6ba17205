// The unbuffered console: standard output, one write(2) per line.
//
// Each caller formats its whole line, newline included, and hands it over
// at once, so lines of different threads never split one another and the
// console shows events in the order they happen, also through a pipe.
#pragma once

#include <cstdint>
#include <string_view>

namespace vardok {

// Writes `line` to standard output exactly as given (retried on EINTR and
// continued after a short write), under a process-wide lock, so that a line
// of any length is never split by another thread's.  A console that cannot
// be written to is not a failure of the caller: the bytes are dropped.
// Allocates nothing.
void consoleWrite(std::string_view line) noexcept;

// The same for standard error, under the same lock: the log, the codec's
// diagnostic line and a misused Result's line (both through the codec's
// diagnostic sink).  So no line starts inside another, whether the
// two streams are one pipe, one file or two.
void errorWrite(std::string_view line) noexcept;

// Whose turn the calling thread's lines take at that lock: a server's
// connection thread names its peer's user, so that while the console is
// slow the lock goes to one waiting line of each user in turn and one
// user's flood of lines does not keep the others' waiting.  A thread that
// names none takes the turn of the program's own lines.
void setConsoleTurn(std::uint32_t turn) noexcept;

// The last line of a process that is about to end: written to standard
// error only where that cannot wait, neither for the lock (held by a line
// that a stalled standard output keeps, unless standard error is the same
// file) nor for the stream itself (a full pipe, a stopped terminal).  No
// line is written by any thread after it is called.  Whether the line went
// out whole.
bool lastErrorWrite(std::string_view line) noexcept;

// Ignores the two signals that a write to a standard stream can raise:
// SIGPIPE when its reader has gone (server | head), SIGXFSZ when a file
// it goes to has reached the file-size limit.  Either write then fails,
// and the console drops the line instead of the process ending.  Sockets
// never raise SIGPIPE (MSG_NOSIGNAL).  The name of the signal that could
// not be ignored, or null.
const char* ignoreWriteSignals() noexcept;

// Makes sure that descriptors 0, 1 and 2 are open, opening /dev/null on
// each one that is closed, so that nothing the program opens later (a
// listener, a peer's connection) becomes a standard stream and receives
// console or log lines.  Call it first in main, before anything is opened.
// False when /dev/null cannot be opened; there is then nowhere to say so.
bool openStandardStreams() noexcept;

}  // namespace vardok
