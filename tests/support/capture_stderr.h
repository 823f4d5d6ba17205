// Captures what the calling thread's process writes to standard error
// during the lifetime of the object, for tests of diagnostic and log lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vardok::test {

class CaptureStderr {
 public:
  CaptureStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CaptureStderr() {
    restore();
    if (file_ != nullptr) (void)std::fclose(file_);  // a scratch file: nothing is lost
  }
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Stops capturing and returns everything written so far.
  std::string text() {
    restore();
    std::string out;
    if (file_ == nullptr) return out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::FILE* file_;
  int saved_;
};

}  // namespace vardok::test
