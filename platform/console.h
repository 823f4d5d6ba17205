// The unbuffered console: standard output, one write(2) per call.
//
// Each caller formats its whole line (or the lines of one message),
// newline included, and hands it over at once, so lines of different threads never split one
// another and the console shows events in the order they happen, also through a pipe.
#pragma once

#include "platform/futex_lock.h"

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

// A turn at that lock, one for each user of a server's peers: a thread
// whose lines take a turn passes the turn's gate before it waits for the
// lock, so that at most one line of each turn waits there.  While the
// console is slow a user's line thus waits behind one line of each other
// user that waits, however many connections it floods with, and the lines
// of one connection keep their order, one thread writing them one after
// another.  Constant-initialised; neither passing it nor the lock
// allocates anything.
class ConsoleTurn {
 public:
  ConsoleTurn() = default;
  ConsoleTurn(const ConsoleTurn&) = delete;
  ConsoleTurn& operator=(const ConsoleTurn&) = delete;

  void enter() noexcept;
  void leave() noexcept;

 private:
  // A line's wait at the gate is that of one write(2) while the console
  // keeps up: it spins a little before it sleeps, as the lock does.
  FutexLock gate_;
};

// The turn that the calling thread's lines take from now on; null (the
// start of every thread): none.  The turn must outlive the calling
// thread's lines, or be set to null first.
void setConsoleTurn(ConsoleTurn* turn) noexcept;

// The calling thread's console lines take `turn` while this lives.
class ConsoleTurnScope {
 public:
  explicit ConsoleTurnScope(ConsoleTurn& turn) noexcept { setConsoleTurn(&turn); }
  ConsoleTurnScope(const ConsoleTurnScope&) = delete;
  ConsoleTurnScope& operator=(const ConsoleTurnScope&) = delete;
  ~ConsoleTurnScope() { setConsoleTurn(nullptr); }
};

// The last line of a process that is about to end: written to standard
// error only where that cannot wait, neither for the lock (held by a line
// that a stalled standard output keeps, unless standard error is the same
// file) nor for the stream itself (a full pipe, a stopped terminal).  No
// line is written by any thread after it is called, but for further last
// lines of the thread that ends the process.  Whether the line went out
// whole.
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
