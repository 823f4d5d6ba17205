// The small shared pieces: the log line's prefix and ending, and the random
// hex string.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/log.h"
#include "platform/random_hex.h"
#include "tests/support/capture_stderr.h"

namespace vardok {
namespace {

TEST(Log, PrefixesDateAndTimeAndEndsEachLineOnce) {
  const std::regex stamp("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {{"accept: boom", "accept: boom\n"}, {"ends\n", "ends\n"}, {"", "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::CaptureStderr err;
    logLine(c.message);
    const std::string line = err.text();
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
    EXPECT_EQ(line.substr(20), c.want);
  }
}

TEST(RandomHex, ThirtyTwoLowerCaseHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = randomHex();
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vardok
