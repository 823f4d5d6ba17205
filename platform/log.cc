#include "platform/log.h"

#include <cstring>
#include <ctime>
#include <string>

#include "platform/console.h"

namespace vardok {
namespace {

constexpr std::size_t stampSize = 32;

// Writes the date and time prefix into `stamp`; returns its length.
std::size_t dateStamp(char (&stamp)[stampSize]) noexcept {
  std::memcpy(stamp, "0000/00/00 00:00:00 ", 21);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return 20;
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return n != 0 ? n : 20;
}

}  // namespace

void logLine(std::string_view message) {
  char stamp[stampSize];
  const std::size_t stampLen = dateStamp(stamp);
  std::string line;
  line.reserve(stampLen + message.size() + 1);
  line.append(stamp, stampLen);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  errorWrite(line);
}

void logFixedLine(const char* message) noexcept {
  char line[256];
  char stamp[stampSize];
  std::size_t n = dateStamp(stamp);
  std::memcpy(line, stamp, n);
  const std::size_t text = strnlen(message, sizeof line - n - 1);
  std::memcpy(line + n, message, text);
  n += text;
  line[n++] = '\n';
  errorWrite(std::string_view(line, n));  // allocates nothing
}

}  // namespace vardok
