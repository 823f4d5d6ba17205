// What a build of the server for tests alone adds to it (server_test_hooks):
// with VARDOK_TEST_UNCHARGED_BYTES=N in its environment, every connection
// keeps N bytes more after each of its requests, touched, charged to no
// budget and given back when it ends: a peer shape that no reckoning of
// a connection's cost covers, for the memory watch to shed.
#pragma once

#include "server/server.h"

namespace vardok {

void installTestHooks(Server& server);

}  // namespace vardok
