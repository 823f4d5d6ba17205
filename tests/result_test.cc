// Misusing a Result ends the program with a line that names the misuse, in
// every build type: the value of a failure and the error of a success are
// never read from storage that does not hold them.
#include "protocol/result.h"

#include <gtest/gtest.h>

#include <utility>

#include "protocol/error.h"

namespace vardok {
namespace {

TEST(ResultDeathTest, ValueOfAFailureEndsTheProgram) {
  Result<int, CodecError> failed = CodecError{"malformed Fcall"};
  const Result<int, CodecError>& constFailed = failed;
  const char* named = "vardok::Result: value\\(\\) called on a failure";
  EXPECT_DEATH((void)failed.value(), named);
  EXPECT_DEATH((void)constFailed.value(), named);
  EXPECT_DEATH((void)std::move(failed).value(), named);
}

TEST(ResultDeathTest, ErrorOfASuccessEndsTheProgram) {
  const Result<int> succeeded = 7;
  const Status done;
  const char* named = "vardok::Result: error\\(\\) called on a success";
  EXPECT_DEATH((void)succeeded.error(), named);
  EXPECT_DEATH((void)done.error(), named);
}

}  // namespace
}  // namespace vardok
