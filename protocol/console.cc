#include "protocol/console.h"

#include <unistd.h>

#include "protocol/io.h"

namespace vardok {

// Each stream's kind is learnt once, so that a line costs one write(2) and
// no failed send(2).  A closed or full stream must not stop the program's
// work: what cannot be written is dropped.
void consoleWrite(std::string_view line) {
  static const FdKind kind = fdKind(STDOUT_FILENO);
  (void)writeAllFd(STDOUT_FILENO, line, "write", kind);
}

void errorWrite(std::string_view line) {
  static const FdKind kind = fdKind(STDERR_FILENO);
  (void)writeAllFd(STDERR_FILENO, line, "write", kind);
}

}  // namespace vardok
