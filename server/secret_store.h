// The trust-on-first-use secret store: the one secret and the one session
// token of the whole process.  The first secret written to an
// authentication fid is stored and a token is made for it; later writes
// must carry the same bytes and receive the same token.
//
//   const AuthWrite w = store.handleAuthWrite(tag, authFid, written, reply);  // Rwrite or Rerror
//   ... print the line of w.event, then reportRefusedLock(w) ...
//
// The store writes no line itself: its lock is held only to decide, never
// across a write to the console or the log, which can wait for as long as
// their reader lets them.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "platform/secret.h"
#include "protocol/message.h"
#include "server/fids.h"
#include "server/once_a_minute.h"

namespace vardok {

// What a write on an authentication fid came to.
enum class AuthEvent { established, verified, mismatch };

// The outcome of one write: its event, and the pages of a stored secret or
// token that could not be locked, when that is due to be logged.
struct AuthWrite {
  AuthEvent event = AuthEvent::mismatch;
  int lockError = 0;               // the refused mlock's errno; 0: nothing to log
  const char* unlocked = nullptr;  // what was kept unlocked, "the token is" and the like
};

// Logs the refused lock that `w` carries, if it carries one.  A secret or
// token that could not be locked still works; it may reach swap.
void reportRefusedLock(const AuthWrite& w);

class SecretStore {
 public:
  SecretStore() = default;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Tests the written bytes against the stored secret, storing them (and
  // making the token) when none is stored.  Builds the Rwrite or Rerror in
  // `r`, a reply record that is reused (see Connection::answer), and
  // returns what happened, for the caller to show once the lock is let go.
  // Running out of memory on the way changes neither the store nor `af`.
  [[nodiscard]] AuthWrite handleAuthWrite(std::uint16_t tag, AuthFid& af,
                                          std::span<const std::uint8_t> clientSecret, Message& r);

  // Stores `given` (not empty) as the secret, with a new token, before any
  // connection is served: then every write must carry it, and none sets a
  // secret of its own.
  void establish(LockedBytes given);

 private:
  std::mutex mu;       // guards secret, token and lockReported; taken only by handleAuthWrite
  LockedBytes secret;  // empty: no secret stored
  LockedBytes token;
  // A peer can make the server store again and again (every empty first
  // write makes a new token), so a refused lock is not logged for each.
  OnceAMinute lockReported;
};

// A new session token: 32 lower-case hexadecimal characters.  A failing
// random source ends the process with status 2.
std::string randomToken();

}  // namespace vardok
