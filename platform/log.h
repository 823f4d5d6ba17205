// The log: standard error, one line per call, each line prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS " and ended with a newline when
// the message has none.  Written whole under the one lock for lines that
// the console takes too (console.h), so that lines never interleave,
// however long they are and however often a write is cut short.
//
// When standard error is the journal's stream (JOURNAL_STREAM names it, as
// systemd sets it for a service), each line instead starts with its syslog
// priority ("<3>", "<4>", "<6>") and carries no date: the journal stamps
// every line itself and files it under that priority.
#pragma once

#include <string_view>

namespace vardok {

// How much a log line matters, as the journal's syslog priorities.
enum class LogPriority : char {
  failure = '3',  // something did not work
  refusal = '4',  // a peer was refused or slowed down, a safeguard gave way
  notice = '6',   // the rest: what happened, and nothing went wrong
};

// A failure's line.
void logLine(std::string_view message);
void logAt(LogPriority priority, std::string_view message);

// The same for a fixed text, without allocating: for the moment when memory
// has run out.  A text longer than about 200 bytes is cut.
void logFixedLine(const char* message, LogPriority priority = LogPriority::failure) noexcept;
// The same as the last line of a process that is about to end: written
// only where that cannot wait (lastErrorWrite in console.h), and then no
// other line follows but another last line.
void logLastLine(const char* message, LogPriority priority) noexcept;

// Whether the log goes to the journal (see above); decided once, on the
// first call.
bool logToJournal() noexcept;

}  // namespace vardok
