#include "platform/secret_line.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/secret.h"
#include "protocol/error.h"

namespace vardok {
namespace {

// What a secret line is first given room for.
constexpr std::size_t lineRoom = 256;

}  // namespace

Result<void, std::string> readSecretLine(int fd, std::string& secret, std::string_view source) {
  // Grown by hand, each larger copy made before the smaller one is wiped:
  // a string that grows by itself leaves its earlier storage on the heap.
  std::string line;
  const WipeOnExit wipeLine(line);
  line.reserve(lineRoom);
  char chunk[512];
  struct WipeChunk {
    char* bytes;
    std::size_t size;
    ~WipeChunk() { ::explicit_bzero(bytes, size); }
  } wipeChunk{chunk, sizeof chunk};
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Error::system("read " + std::string(source), err).text();
    }
    if (n == 0) break;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (const std::size_t newline = got.find('\n'); newline != std::string_view::npos) {
      got = got.substr(0, newline);
      ended = true;
    }
    if (line.size() + got.size() > longestSecretLine)
      return "read " + std::string(source) + ": the secret's line is longer than " +
             std::to_string(longestSecretLine) + " bytes";
    if (line.size() + got.size() > line.capacity()) {
      std::string larger;
      larger.reserve(std::max(2 * line.capacity(), line.size() + got.size()));
      larger.append(line);
      wipe(line);
      line.swap(larger);
    }
    line.append(got);
  }
  if (line.empty()) return "read " + std::string(source) + ": no secret on its first line";
  // Into the caller's string, whose own room was never used.
  secret.reserve(line.size());
  secret.assign(line);
  return {};
}

}  // namespace vardok
