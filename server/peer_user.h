// What the server keeps of one peer user for its connections: the pace of
// its wrong secrets (user_pace.h) and the turn that its console lines take
// at a slow console (platform/console.h).
//
//   const ConsoleTurnScope turn(user.consoleTurn);   // this thread's lines
//   Connection c(services, maxFidTableBytes, &user.pace);
#pragma once

#include <sys/types.h>

#include "platform/console.h"
#include "server/user_pace.h"

namespace vardok {

struct PeerUser {
  explicit PeerUser(uid_t uid) : pace(uid) {}
  PeerUser(const PeerUser&) = delete;
  PeerUser& operator=(const PeerUser&) = delete;

  UserPace pace;
  ConsoleTurn consoleTurn;
};

}  // namespace vardok
