// The log: standard error, one line per call, each line prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS " and ended with a newline when
// the message has none.  Written in one write so that lines never interleave.
#pragma once

#include <string_view>

namespace vardok {

void logLine(std::string_view message);

}  // namespace vardok
