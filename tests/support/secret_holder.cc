// A program that takes no care of the secrets it is given, the stand-in
// that shows each custody check able to fail: it stays dumpable, keeps a
// copy of every argument on its heap beside the argument itself, locks
// nothing, says "ready" and waits for a signal to end it.
#include <unistd.h>

#include <string>
#include <vector>

namespace {
// Where the copies stay reachable, so that no compiler can drop them.
std::vector<std::string>* held = nullptr;
}  // namespace

int main(int argc, char** argv) {
  held = new std::vector<std::string>(argv + 1, argv + argc);
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
  for (;;) ::pause();
}
