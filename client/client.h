// The authentication client: one fixed exchange with the server.
//
//   int main(int argc, char** argv) { return vardok::client::run(argc, argv); }
//
// The run takes the secret from its first argument (or makes one for
// "new"), connects to the fixed socket, refuses a server that runs as
// neither this user nor root before sending it anything, sends the five
// requests of `exchange` one after another, each after the previous reply,
// and prints every reply behind its label.  It returns the exit status: 0 after a
// complete exchange, 1 for the usage and at the first refusal or failure,
// where it returns at once with nothing more sent.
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
};
Output standardOutput();

// Copies the secret out of the command-line argument and overwrites the
// argument's bytes in place, so that a process listing taken afterwards no
// longer shows it.
std::string takeSecret(char* arg);

// Connects a Unix-domain stream socket to `path`.
Result<UniqueFd> dial(const char* path);

int run(int argc, char** argv, const Output& out = standardOutput());

}  // namespace vardok::client
