// The secret an administrator gives the service at its start, as a
// systemd credential: with it the server starts with that secret
// established, so that no restart (an upgrade's, a crash's) leaves a
// moment in which another user's first write sets the secret.
//
//   LockedBytes secret;
//   if (Result<void, std::string> got = secretFromCredential(secret); !got) exit(1);
//   if (!secret.empty()) server.secrets().establish(std::move(secret), where);
#pragma once

#include <string>

#include "platform/secret.h"
#include "protocol/result.h"

namespace vardok {

// The credential's name: LoadCredential=vardok-secret:/etc/vardok/secret.
inline constexpr const char* secretCredentialName = "vardok-secret";

// Reads $CREDENTIALS_DIRECTORY/vardok-secret into `secret` (empty on
// entry): its first line, the newline dropped, as `vardok-client -` reads
// a secret, on locked pages, every other copy wiped.  Without the variable,
// or with no credential of that name in its directory, `secret` stays
// empty and the server trusts the first secret written, as always.  A
// credential that is there but cannot be read, is not a regular file, or
// holds no secret on its first line fails with "credential vardok-secret:
// <reason>".
Result<void, std::string> secretFromCredential(LockedBytes& secret);

}  // namespace vardok
