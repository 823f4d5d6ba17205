#include "protocol/error.h"

#include <cstring>

namespace vardok {

Error Error::system(std::string_view operation, int errnum) {
  std::string text(operation);
  text += ": ";
  text += std::strerror(errnum);
  return Error(Kind::system, std::move(text));
}

}  // namespace vardok
