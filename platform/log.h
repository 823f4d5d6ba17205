// The log: standard error, one line per call, each line prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS " and ended with a newline when
// the message has none.  Written whole under the one lock for lines that
// the console takes too (console.h), so that lines never interleave,
// however long they are and however often a write is cut short.
#pragma once

#include <string_view>

namespace vardok {

void logLine(std::string_view message);

// The same for a fixed text, without allocating: for the moment when memory
// has run out.  A text longer than about 200 bytes is cut.
void logFixedLine(const char* message) noexcept;

}  // namespace vardok
