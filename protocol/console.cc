#include "protocol/console.h"

#include <unistd.h>

#include "protocol/io.h"

namespace vardok {

void consoleWrite(std::string_view line) {
  // Learnt once, so that a line costs one write(2) and no failed send(2).
  static const FdKind kind = fdKind(STDOUT_FILENO);
  // A closed or full standard output must not stop the program's work.
  (void)writeAllFd(STDOUT_FILENO, line, "write", kind);
}

}  // namespace vardok
