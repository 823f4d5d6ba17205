#include "server/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/io.h"
#include "platform/secret_line.h"
#include "protocol/error.h"

namespace vardok {

Result<void, std::string> secretFromCredential(LockedBytes& secret) {
  // Read once at start, while no other thread runs.
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
  if (dir == nullptr || *dir == '\0') return {};
  const std::string where = std::string("credential ") + secretCredentialName;
  const std::string path = std::string(dir) + "/" + secretCredentialName;
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    const int err = errno;
    // Other credentials of the unit, none of them ours.
    if (err == ENOENT) return {};
    return where + ": " + Error::system("open " + path, err).text();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return where + ": " + Error::system("fstat " + path, errno).text();
  // A FIFO or a device would hand over whatever its writer chooses, or
  // never end.
  if (!S_ISREG(st.st_mode)) return where + ": " + path + " is not a regular file";
  std::string line;
  const WipeOnExit wipeLine(line);
  if (Result<void, std::string> got = readSecretLine(fd.get(), line, path); !got)
    return where + ": " + got.error();
  secret = LockedBytes::copyOf(line);
  return {};
}

}  // namespace vardok
