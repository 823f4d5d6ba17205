/*
 * Builds stamp, message and newline in one string, so that a single errorWrite() carries the line.
 */
#include "protocol/log.h"

#include <ctime>
#include <string>

#include "protocol/console.h"

namespace vardok {

void logLine(std::string_view message) {
  // Kept when the clock or its conversion fails: 19 characters and a space, hence 20.
  char stamp[32] = "0000/00/00 00:00:00 ";
  std::size_t stampLen = 20;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now != static_cast<std::time_t>(-1) && ::localtime_r(&now, &local) != nullptr)
    stampLen = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(stampLen + message.size() + 1);
  line.append(stamp, stampLen);
  line.append(message);
  // empty() goes first because back() needs a character.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  errorWrite(line);
}

}  // namespace vardok
