// The random hex string: 16 bytes of the system's cryptographic random
// source written as 32 lower-case hexadecimal characters, high nibble first.
#pragma once

#include <string>

namespace vardok {

// A failure of the random source is fatal: a message on standard error and
// exit status 2.  There is no failure result.
std::string randomHex();

}  // namespace vardok
