// The authentication client: one fixed exchange with the server.
//
//   int main(int argc, char** argv) { return vardok::client::run(argc, argv); }
//
// The run takes the secret from its first argument (or makes one for
// "new", or reads the first line of standard input for "-"; see
// readCommandLine for the options), connects to the fixed socket, refuses a server that runs as
// neither this user nor root before sending it anything, sends the five
// requests of `exchange` one after another, each after the previous reply,
// and prints every reply behind its label.  It returns the exit status: 0 after a
// complete exchange (and for --help and --version), 1 for the usage and at
// the first refusal or failure, where it returns at once with nothing more
// sent, 2 for an unknown option.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "protocol/message.h"
#include "protocol/result.h"

namespace vardok::client {

inline constexpr const char* sockPath = "/tmp/vardok-test.sock";

// One request of the exchange and what its reply means.
struct Step {
  std::string_view label;  // put in front of the reply's transcript line
  Message request;
  std::string_view refusal;  // log prefix that ends the run on an Rerror; empty: passed over
  bool showsToken = false;   // the reply's data is printed behind "Session token: "
};

// The five requests for `secret`, in the order they are sent.
std::array<Step, 5> exchange(std::string_view secret);

// Where the run's lines go.  The program uses the console and the log; tests
// collect them.  `log` gets the message without the date prefix.
struct Output {
  std::function<void(std::string_view)> console;
  std::function<void(std::string_view)> log;
  // Standard error as it is, no date: the usage after an unknown option.
  std::function<void(std::string_view)> error = [](std::string_view) {};
};
Output standardOutput();

// What the command line asks for.  Only the first argument counts (the
// second after "--"); the others are ignored.
struct Request {
  enum Kind {
    usage,         // no argument: the two usage lines, status 1
    help,          // -h, --help: the usage with the options, status 0
    version,       // -V, --version: one line, status 0
    unknown,       // any other argument that begins with "-": status 2
    fromArgument,  // the secret is `arg`, or the one after "--", as it is
    fromInput,     // "-": the secret is the first line of standard input
    made,          // "new": a new secret
  } kind;
  char* arg;  // the unknown option, or the secret's argument
};
Request readCommandLine(int argc, char** argv);

// Reads the first line of `fd` into `secret` (empty on entry), its newline
// dropped, to the end of the input when it has none; every other copy is
// wiped.  Fails with "read standard input: <reason>", or "... no secret on
// its first line" when that line is empty.
Result<void, std::string> readSecretLine(int fd, std::string& secret);

// Copies the secret out of the command-line argument and overwrites the
// argument's bytes in place, so that a process listing taken afterwards no
// longer shows it.
std::string takeSecret(char* arg);

// Connects a Unix-domain stream socket to `path`.
Result<UniqueFd> dial(const char* path);

int run(int argc, char** argv, const Output& out = standardOutput());

}  // namespace vardok::client
