#include <string>

#include "client/client.h"
#include "platform/console.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "protocol/codec.h"

int main(int argc, char** argv) {
  // First of all: from here on no other process of this user can trace
  // this one or read its memory, and a crash leaves no core file.
  const vardok::Status undumpable = vardok::makeUndumpable();
  // Before anything is opened: a closed standard stream would otherwise be
  // the next descriptor opened, and a peer's connection would get the lines.
  if (!vardok::openStandardStreams()) return 1;
  if (!undumpable) {
    vardok::logLine(undumpable.error().text());
    return 1;
  }
  // The codec's diagnostic line goes out under the same lock as the log.
  vardok::setDiagnosticSink(vardok::errorWrite);
  // Output piped to a reader that has gone (client new | head -1), or to a
  // file at its size limit, must not end the exchange half way: the console
  // drops what it cannot write.
  if (const char* sig = vardok::ignoreWriteSignals()) {
    vardok::logLine(std::string("signal ") + sig + ": cannot ignore it");
    return 1;
  }
  return vardok::client::run(argc, argv);
}
