// Keeps tests that need the fixed socket path apart from a server that is
// already running and from each other under `ctest -j`.
//
// As root the test process moves into a private mount namespace with its
// own empty /tmp (children inherit it).  Otherwise the tests are serialised
// by a CTest resource lock and run only when nothing answers at the path;
// then the socket a test's server leaves at the path is removed when the
// test process ends.
#pragma once

#include <string>
#include <string_view>

namespace vardok::test {

// Call at the start of every test that uses the fixed path.  Returns an
// empty string when the test may go on, else the reason to skip it.
std::string isolateSocketPath();

// Whether isolateSocketPath gave this process a private mount namespace
// (root, where / is a mount point): mounts it makes are then its own.
bool hasPrivateMounts();

// A folder of this test process's own for the files of its run, made on
// first use under $TMPDIR (else /tmp) with a name nobody can guess, and
// removed with all it holds when the process ends.  Mode 0711: the other
// users that tests run programs as may reach what a test puts in it, and
// nobody else can add to it, so no name in it can be planted.
const std::string& scratchDir();

// A new folder in the scratch folder, mode 0700, its name made from
// `what` and an unguessable part; its path, or an empty string when it
// cannot be made.
std::string newScratchFolder(const std::string& what);

// Writes `bytes` to a new file at `path`, mode 0600, opened with
// O_CREAT | O_EXCL | O_NOFOLLOW so that nothing already standing there,
// a file or a link planted under the name, is written through.  An empty
// string, or the failure's text.
std::string writeNewFile(const std::string& path, std::string_view bytes);

// A copy of the program at `path` in the scratch folder, mode 0755, that
// another user may run wherever the build tree lies; its path.
std::string copyForAnotherUser(const std::string& path);

}  // namespace vardok::test
