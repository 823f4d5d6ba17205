/*
 * Runs the client only if startSafely succeeds, otherwise exits with 1.
 */
#include "client/client.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  if (!vardok::startSafely()) return 1;
  return vardok::client::run(argc, argv);
}
