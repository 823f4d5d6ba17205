#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vardok {
namespace {

// An ending may have more than one last line (a failure on the way, then
// the stop itself): each gets out.
TEST(LastLine, EveryLastLineOfTheEndingGetsOut) {
  EXPECT_EXIT(
      {
        const bool first = lastErrorWrite("first last line\n");
        const bool second = lastErrorWrite("second last line\n");
        ::_exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first last line\nsecond last line\n$");
}

}  // namespace
}  // namespace vardok
