// Misusing a Result ends the program with a line that names the misuse, in
// every build type: the value of a failure and the error of a success are
// never read from storage that does not hold them.
#include "protocol/result.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "protocol/codec.h"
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

// The line goes where the codec's diagnostic line goes, so a program that
// sends those through its lock for lines sends this one there too; with
// the lines dropped, it still reaches standard error.
void markedSink(std::string_view line) noexcept {
  std::string marked = "through the sink: ";
  marked.append(line);
  writeDiagnosticToStderr(marked);
}

TEST(ResultDeathTest, TheLineGoesThroughTheDiagnosticSink) {
  const Result<int> failed = Error::endOfStream();
  struct Case {
    DiagnosticSink sink;
    const char* line;
  } cases[] = {
      {markedSink, "^through the sink: vardok::Result: value\\(\\) called on a failure\n$"},
      {nullptr, "^vardok::Result: value\\(\\) called on a failure\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          setDiagnosticSink(c.sink);
          (void)failed.value();
        },
        c.line);
  }
}

}  // namespace
}  // namespace vardok
