// The trust-on-first-use secret store: the one secret and the one session
// token of the whole process.  The first secret written to an
// authentication fid is stored and a token is made for it; later writes
// must carry the same bytes and receive the same token.
//
//   SecretStore store(console);
//   store.handleAuthWrite(tag, authFid, written, reply);   // Rwrite or Rerror
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret.h"
#include "protocol/message.h"
#include "server/console_sink.h"
#include "server/fids.h"

namespace vardok {

class SecretStore {
 public:
  // `console` takes the authentication lines; it outlives the store.
  explicit SecretStore(const ConsoleSink& console) : console_(console) {}
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Tests the written bytes against the stored secret, storing them (and
  // making the token) when none is stored.  Builds the Rwrite or Rerror in
  // `r`, a reply record that is reused (see Connection::answer).  Running
  // out of memory on the way changes neither the store nor `af`.
  void handleAuthWrite(std::uint16_t tag, AuthFid& af, const Bytes& clientSecret, Message& r);

 private:
  // Logs that the pages of a store could not be locked, at most once a
  // minute; under mu.
  void reportRefusedLock(const LockedBytes& newSecret, const LockedBytes& newToken);

  std::mutex mu;       // guards secret, token and lockReported; taken only by handleAuthWrite
  LockedBytes secret;  // empty: no secret stored
  LockedBytes token;
  // When the refused lock was last logged; empty: never.
  std::optional<std::chrono::steady_clock::time_point> lockReported;
  const ConsoleSink& console_;
};

// A new session token: 32 lower-case hexadecimal characters.  A failing
// random source ends the process with status 2.
std::string randomToken();

}  // namespace vardok
