// Connections that reach the server the way the acceptor hands them over:
// accepted by accept4 on a listener, with room reserved under the
// server's admission first, the peer's address as accept4 gave it, and
// its user admitted.  The listener is a private one in the test's scratch
// folder, gone once the connection is accepted.
#pragma once

#include <string>

#include "platform/io.h"
#include "server/acceptor.h"
#include "server/admission.h"

namespace vardok::test {

struct AcceptedPair {
  UniqueFd client;
  Accepted server;
};

// A connected client and the server's end of it.  `clientName` is the
// name the client binds first (empty: none; it may begin with a zero
// byte, an abstract name).  A failure of the test's own setup aborts; a
// refusal by admission gives an empty `server.fd`.
AcceptedPair acceptedPair(Admission& admission, const std::string& clientName = {});

}  // namespace vardok::test
