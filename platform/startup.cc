#include "platform/startup.h"

#include <string>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "protocol/codec.h"

namespace vardok {

bool startSafely() {
  const Status undumpable = makeUndumpable();
  // Before anything is opened: a closed standard stream would otherwise be
  // the next descriptor opened, and a peer's connection would get the lines.
  if (!openStandardStreams()) return false;
  if (!undumpable) {
    logLine(undumpable.error().text());
    return false;
  }
  // Decided while one thread runs, before any line is logged.
  (void)logToJournal();
  setDiagnosticSink(errorWrite);
  if (const char* sig = ignoreWriteSignals()) {
    logLine(std::string("signal ") + sig + ": cannot ignore it");
    return false;
  }
  return true;
}

}  // namespace vardok
