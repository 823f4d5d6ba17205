#include "platform/log.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/decimal.h"

namespace vardok {
namespace {

constexpr std::size_t stampSize = 32;

// The stamp of the second that the last dated line was logged in: many
// lines (one for each secret of every connection) format the local time
// once a second, not once a line.  Shared by all threads, as a cache of
// each thread's own would grow every thread's stack.
struct StampCache {
  std::mutex mu;  // guards what follows
  std::time_t second = static_cast<std::time_t>(-1);
  std::size_t length = 0;
  char stamp[stampSize] = {};
};
StampCache& stampCache() noexcept {
  static StampCache cache;
  return cache;
}

// Writes the date and time prefix into `stamp`; returns its length.
std::size_t dateStamp(char (&stamp)[stampSize]) noexcept {
  std::memcpy(stamp, "0000/00/00 00:00:00 ", 21);
  std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return 20;
  StampCache& cache = stampCache();
  std::lock_guard<std::mutex> hold(cache.mu);
  if (cache.second == now) {
    std::memcpy(stamp, cache.stamp, cache.length);
    return cache.length;
  }
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 20;
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  if (n == 0) return 20;
  std::memcpy(cache.stamp, stamp, n);
  cache.length = n;
  cache.second = now;
  return n;
}

// What starts a line: its priority for the journal, else the date.
std::size_t linePrefix(char (&prefix)[stampSize], LogPriority priority) noexcept {
  if (!logToJournal()) return dateStamp(prefix);
  prefix[0] = '<';
  prefix[1] = static_cast<char>(priority);
  prefix[2] = '>';
  return 3;
}

// JOURNAL_STREAM is "<device>:<inode>" of the stream that systemd connected;
// it holds for standard error only while that is still the same file (a
// child whose standard error was sent elsewhere inherits the variable).
bool standardErrorIsJournal() noexcept {
  const char* named = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
  if (named == nullptr) return false;
  const std::optional<LeadingDecimal> device = leadingDecimal(named);
  if (!device || device->rest.empty() || device->rest.front() != ':') return false;
  const std::optional<std::uint64_t> inode = wholeDecimal(device->rest.substr(1));
  if (!inode) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return st.st_dev == device->value && st.st_ino == *inode;
}

}  // namespace

bool logToJournal() noexcept {
  static const bool journal = standardErrorIsJournal();
  return journal;
}

void logLine(std::string_view message) { logAt(LogPriority::failure, message); }

void logAt(LogPriority priority, std::string_view message) {
  char prefix[stampSize];
  const std::size_t prefixLen = linePrefix(prefix, priority);
  std::string line;
  line.reserve(prefixLen + message.size() + 1);
  line.append(prefix, prefixLen);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  errorWrite(line);
}

namespace {

// The fixed line of `message` in `line`; its length.
std::size_t fixedLine(char (&line)[256], const char* message, LogPriority priority) noexcept {
  char prefix[stampSize];
  std::size_t n = linePrefix(prefix, priority);
  std::memcpy(line, prefix, n);
  const std::size_t text = strnlen(message, sizeof line - n - 1);
  std::memcpy(line + n, message, text);
  n += text;
  line[n++] = '\n';
  return n;
}

}  // namespace

void logFixedLine(const char* message, LogPriority priority) noexcept {
  char line[256];
  errorWrite(std::string_view(line, fixedLine(line, message, priority)));  // allocates nothing
}

void logLastLine(const char* message, LogPriority priority) noexcept {
  char line[256];
  (void)lastErrorWrite(std::string_view(line, fixedLine(line, message, priority)));
}

}  // namespace vardok
