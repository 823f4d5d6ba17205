#include "server/secret_store.h"

#include <cstddef>
#include <span>
#include <string>

#include "platform/log.h"
#include "platform/random_hex.h"
#include "protocol/error.h"
#include "server/replies.h"

namespace vardok {
namespace {

// Compares over the whole stored length whatever the written bytes are, so
// the time taken does not tell where they first differ.
bool sameSecret(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> written) {
  unsigned diff = stored.size() == written.size() ? 0u : 1u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::uint8_t w = i < written.size() ? written[i] : 0;
    diff |= static_cast<unsigned>(stored[i] ^ w);
  }
  return diff == 0;
}

// The refused lock of a store just made, when it is due to be logged.
void noteRefusedLock(AuthWrite& w, const LockedBytes& newSecret, const LockedBytes& newToken,
                     OnceAMinute& reported) {
  const int err = newSecret.lockError() != 0 ? newSecret.lockError() : newToken.lockError();
  if (err == 0 || !reported.due(OnceAMinute::Clock::now())) return;
  w.lockError = err;
  w.unlocked = newSecret.lockError() == 0  ? "the token is"
               : newToken.lockError() == 0 ? "the secret is"
                                           : "the secret and the token are";
}

}  // namespace

void reportRefusedLock(const AuthWrite& w) {
  if (w.lockError == 0) return;
  logAt(LogPriority::refusal, "secret store: " + Error::system("mlock", w.lockError).text() + "; " +
                                  w.unlocked + " kept unlocked, it may be swapped out");
}

AuthWrite SecretStore::handleAuthWrite(std::uint16_t tag, AuthFid& af,
                                       std::span<const std::uint8_t> clientSecret, Message& r) {
  std::lock_guard<std::mutex> lock(mu);
  AuthWrite w;
  const bool first = secret.empty();
  if (!first && !sameSecret(secret.bytes(), clientSecret)) {
    errorResp(r, tag, "authentication failed");
    return w;
  }
  // Everything that needs memory is made before anything changes, so that
  // running out of it leaves the store and the fid as they were: never a
  // secret without its token.
  reply(r, Rwrite, tag);
  r.count = static_cast<std::uint32_t>(clientSecret.size());
  if (first) {
    // The kept secret and token get locked pages of their own; every other
    // copy is wiped once it is let go, the replaced ones included.
    LockedBytes newSecret = LockedBytes::copyOf(clientSecret);
    std::string made = randomToken();
    WipeOnExit wipeMade(made);
    LockedBytes newToken = LockedBytes::copyOf(made);
    std::string fidToken = made;
    noteRefusedLock(w, newSecret, newToken, lockReported);
    secret.swap(newSecret);
    token.swap(newToken);
    wipe(af.token);
    af.token.swap(fidToken);
  } else {
    // Copied into the fid's own storage, kept from an earlier token, so a
    // verification allocates nothing; a copy that fails leaves it as it was.
    af.token.assign(token.text());
  }
  af.authenticated = true;
  w.event = first ? AuthEvent::established : AuthEvent::verified;
  return w;
}

void SecretStore::establish(LockedBytes given) {
  std::string made = randomToken();
  WipeOnExit wipeMade(made);
  LockedBytes newToken = LockedBytes::copyOf(made);
  AuthWrite w;
  {
    std::lock_guard<std::mutex> lock(mu);
    noteRefusedLock(w, given, newToken, lockReported);
    secret.swap(given);
    token.swap(newToken);
  }
  reportRefusedLock(w);
}

std::string randomToken() { return randomHex(); }

}  // namespace vardok
