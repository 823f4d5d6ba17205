// Keeps tests that need the fixed socket path apart from a server that is
// already running and from each other under `ctest -j`.
//
// As root the test process moves into a private mount namespace with its
// own empty /tmp (children inherit it).  Otherwise the tests are serialised
// by a CTest resource lock and run only when nothing answers at the path.
#pragma once

#include <string>

namespace vardok::test {

// Call at the start of every test that uses the fixed path.  Returns an
// empty string when the test may go on, else the reason to skip it.
std::string isolateSocketPath();

}  // namespace vardok::test
