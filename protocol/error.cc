#include "protocol/error.h"

#include <string.h>

namespace vardok {

std::string errnoText(int errnum) {
  char buf[256];
  // The GNU form: returns the text, in buf or in static storage.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return text;
}

Error Error::system(std::string_view operation, int errnum) {
  std::string text(operation);
  text += ": ";
  text += errnoText(errnum);
  return Error(Kind::system, std::move(text));
}

}  // namespace vardok
