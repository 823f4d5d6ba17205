// A peer of the server for the tests of its users, run as whatever uid
// the test makes it:
//
//   greedy_peer hold       takes connections (each with a Tversion and a
//                          Tauth answered) until the server refuses one,
//                          prints "held N", and keeps them until one of
//                          them ends or its parent does
//   greedy_peer wrong N    writes N wrong secrets, each on a connection of
//                          its own, and prints "refused M": those refused
//                          as wrong
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decimal.h"
#include "tests/support/server_process.h"

namespace {

using vardok::test::Conn;

int hold() {
  std::vector<Conn> held;
  for (;;) {
    Conn c;
    if (!c.connected() || !c.open()) break;
    held.push_back(std::move(c));
  }
  std::printf("held %zu\n", held.size());
  (void)std::fflush(stdout);
  std::vector<pollfd> ends;
  ends.reserve(held.size());
  for (const Conn& c : held) ends.push_back({c.fd(), POLLIN, 0});
  // The server sends nothing unasked: whatever comes is the end of one.
  while (!ends.empty() && ::poll(ends.data(), ends.size(), -1) <= 0) {
  }
  return 0;
}

int wrong(int count) {
  int refused = 0;
  for (int i = 0; i < count; ++i)
    if (Conn().exchange("greedy-peer-42-wrong") == "!authentication failed") ++refused;
  std::printf("refused %d\n", refused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // It ends with the shell that started it, whoever it runs as.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 2) return hold();
  if (mode == "wrong" && argc == 3) {
    const std::uint64_t count = vardok::wholeDecimal(argv[2]).value_or(0);
    if (count > 0 && count < 100000) return wrong(static_cast<int>(count));
  }
  (void)std::fprintf(stderr, "usage: greedy_peer hold | greedy_peer wrong N\n");
  return 2;
}
