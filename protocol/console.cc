#include "protocol/console.h"

#include <unistd.h>

#include "protocol/io.h"

namespace vardok {

void consoleWrite(std::string_view line) {
  // A closed or full standard output must not stop the program's work.
  (void)writeAllFd(STDOUT_FILENO, line);
}

}  // namespace vardok
