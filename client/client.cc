#include "client/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/random_hex.h"
#include "platform/secret.h"
#include "platform/secret_line.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"

namespace vardok::client {
namespace {

constexpr const char* usageText =
    "Usage: vardok-client <secret>\n"
    "       vardok-client new      (generate new secret)\n"
    "       vardok-client -        (read the secret from the first line of standard input)\n"
    "       vardok-client -- <secret>  (the secret as it is, even when it begins with \"-\")\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n";

// The five requests.  Every field not set here stays zero or empty.
Message versionRequest() {
  Message m;
  m.type = Tversion;
  m.tag = NOTAG;
  m.msize = 8192;
  m.version = "9P2000";
  return m;
}

Message authRequest() {
  Message m;
  m.type = Tauth;
  m.tag = 1;
  m.afid = 1;
  m.uname = "agent";
  return m;
}

Message writeRequest(std::string_view secret) {
  Message m;
  m.type = Twrite;
  m.tag = 2;
  m.fid = 1;
  m.offset = 0;
  m.count = static_cast<std::uint32_t>(secret.size());
  m.data.assign(secret.begin(), secret.end());
  return m;
}

Message readRequest() {
  Message m;
  m.type = Tread;
  m.tag = 3;
  m.fid = 1;
  m.offset = 0;
  m.count = 1024;
  return m;
}

Message attachRequest() {
  Message m;
  m.type = Tattach;
  m.tag = 4;
  m.fid = 2;
  m.afid = 1;
  m.uname = "agent";
  return m;
}

std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Room for a line that holds `bytes` of a secret or token behind its label,
// escaped (at most four characters a byte), so that it never grows: a
// string that grows leaves its earlier storage unwiped on the heap.
std::size_t lineRoom(std::size_t bytes) { return 128 + 4 * bytes; }

// Writes `line` out and wipes it.
void printWiped(const Output& out, std::string& line) {
  out.console(line);
  wipe(line);
}

// The rest of the "Session token: " line: the token reply's data, escaped,
// except that a newline ending the data still ends the line.
void printTokenLine(const Output& out, const Bytes& data) {
  std::string_view text = asText(data);
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine) text.remove_suffix(1);
  std::string line;
  line.reserve(lineRoom(text.size()));
  line.append("Session token: ");
  appendEscaped(line, text);
  if (endsLine) line += '\n';
  printWiped(out, line);
}

// A connect interrupted by a signal goes on in the background; its outcome
// is read once the socket becomes writable.
Status finishInterruptedConnect(int fd, const char* path) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Error::system("poll", errno);
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return Error::system("getsockopt", errno);
  if (err != 0) return Error::system(std::string("connect ") + path, err);
  return {};
}

// Sends one request and handles its reply.  False when the run must stop.
// The request's data (the secret) and its encoding in `wire` are wiped
// once sent, the reply's data (the token) and its line once printed.
bool runStep(Stream& stream, Step& step, Bytes& wire, const Output& out) {
  Status sent = writeMessage(stream, step.request, wire);
  wipe(step.request.data);
  wipe(wire);
  if (!sent) {
    out.log(sent.error().text());
    return false;
  }
  Result<Message> reply = readMessage(stream);
  if (!reply) {
    out.log(reply.error().text());
    return false;
  }
  Message& m = reply.value();
  const WipeOnExit wipeData(m.data);
  std::string line;
  line.reserve(step.label.size() + lineRoom(m.data.size()));
  line.append(step.label);
  appendMessageText(line, m);
  line += '\n';
  printWiped(out, line);
  if (step.showsToken) printTokenLine(out, m.data);
  if (!step.refusal.empty() && m.type == Rerror) {
    out.log(std::string(step.refusal) + escapedText(m.ename));
    return false;
  }
  return true;
}

// The socket path lies in world-writable /tmp, so while no server runs any
// local user can listen there and collect the secrets that clients send.
// Only a server run by this user or by root is given one.
Result<void, std::string> checkServer(int fd, const char* path) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    const int err = errno;  // taken before the text's allocation can touch it
    return Error::system(std::string("getsockopt SO_PEERCRED ") + path, err).text();
  }
  if (peer.uid == ::geteuid() || peer.uid == 0) return {};
  return std::string("peer check ") + path + ": the server runs as uid " +
         std::to_string(peer.uid) + ", neither this user nor root";
}

// `label`, the secret and a newline, as one line that is wiped once written.
void printSecretLine(const Output& out, std::string_view label, const std::string& secret) {
  std::string line;
  line.reserve(label.size() + secret.size() + 1);
  line.append(label).append(secret) += '\n';
  printWiped(out, line);
}

}  // namespace

std::array<Step, 5> exchange(std::string_view secret) {
  return {{
      {"Version: ", versionRequest(), "", false},
      {"Auth: ", authRequest(), "Tauth failed: ", false},
      {"Write secret: ", writeRequest(secret), "Auth failed: ", false},
      {"Read token: ", readRequest(), "", true},
      {"Attach: ", attachRequest(), "Attach failed: ", false},
  }};
}

Output standardOutput() { return {consoleWrite, logLine, errorWrite}; }

Request readCommandLine(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return {Request::usage, nullptr};
  char* first = argv[1];
  const std::string_view word = first;
  if (word == "-h" || word == "--help") return {Request::help, nullptr};
  if (word == "-V" || word == "--version") return {Request::version, nullptr};
  if (word == "-") return {Request::fromInput, nullptr};
  if (word == "--") {
    // The next argument is the secret, as it is: "new", "-" and "-x" too.
    if (argc < 3 || argv[2] == nullptr) return {Request::usage, nullptr};
    return {Request::fromArgument, argv[2]};
  }
  if (word.size() > 1 && word.front() == '-') return {Request::unknown, first};
  if (word == "new") return {Request::made, nullptr};
  return {Request::fromArgument, first};
}

Result<void, std::string> readSecretLine(int fd, std::string& secret) {
  return vardok::readSecretLine(fd, secret, "standard input");
}

std::string takeSecret(char* arg) {
  // The string is made straight into the caller's: a local one returned
  // could be moved, and a short secret moved out of a string's own room
  // stays behind in it.  The argument is blanked once it is copied.
  struct Blank {
    char* arg;
    std::size_t size;
    ~Blank() { ::explicit_bzero(arg, size); }
  } blank{arg, std::strlen(arg)};
  return std::string(arg, blank.size);
}

Result<UniqueFd> dial(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path)
    return Error::system(std::string("connect ") + path, ENAMETOOLONG);
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::system("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;  // taken before the text's allocation can touch it
    if (err != EINTR) return Error::system(std::string("connect ") + path, err);
    Status st = finishInterruptedConnect(fd.get(), path);
    if (!st) return st.error();
  }
  return fd;
}

int run(int argc, char** argv, const Output& out) {
  Request asked = readCommandLine(argc, argv);
  switch (asked.kind) {
    case Request::usage:
      out.console("Usage: client <secret>\n");
      out.console("       client new      (generate new secret)\n");
      return 1;
    case Request::help: out.console(usageText); return 0;
    case Request::version:
      out.console("client (vardok) " + std::string(VARDOK_VERSION) + "\n");
      return 0;
    case Request::unknown:
      out.error("client: unknown option \"" + escapedText(asked.arg) + "\"\n" + usageText);
      return 2;
    case Request::fromArgument:
    case Request::fromInput:
    case Request::made: break;
  }
  // The one copy of the secret kept to the end, to be shown there; every
  // other one is wiped once it is let go.
  const bool made = asked.kind == Request::made;
  const bool fromInput = asked.kind == Request::fromInput;
  std::string secret;
  const WipeOnExit wipeSecret(secret);
  if (made) {
    secret = randomHex();
  } else if (fromInput) {
    if (Result<void, std::string> got = readSecretLine(STDIN_FILENO, secret); !got) {
      out.log(got.error());
      return 1;
    }
  } else {
    secret = takeSecret(asked.arg);
    // A server takes an empty secret for none: the next client's secret
    // would replace it, so it is refused here as an empty line is.
    if (secret.empty()) {
      out.log("no secret: the argument is empty");
      return 1;
    }
  }
  if (made) printSecretLine(out, "Generated secret: ", secret);
  Result<UniqueFd> conn = dial(sockPath);
  if (!conn) {
    out.log("dial: " + conn.error().text());
    return 1;
  }
  if (Result<void, std::string> trusted = checkServer(conn.value().get(), sockPath); !trusted) {
    out.log("dial: " + trusted.error());
    return 1;
  }
  out.console("Connected to server\n");
  // Send and read failures name the socket as the dial failure does.
  FdStream stream(conn.value().get(), std::string("unix ") + sockPath);
  std::array<Step, 5> steps = exchange(secret);
  const WipeOnExit wipeWrite(steps[2].request.data);  // the secret, if the run stops before
  Bytes wire;
  const WipeOnExit wipeWire(wire);
  for (Step& step : steps) {
    if (!runStep(stream, step, wire, out)) return 1;
  }
  out.console("\n✓ Successfully authenticated and attached!\n");
  // One read from standard input is never shown: it is kept elsewhere.
  if (fromInput)
    out.console("Use the same secret to reconnect: the line read from standard input\n");
  else
    printSecretLine(out, "Use this secret to reconnect: ", secret);
  return 0;
}

}  // namespace vardok::client
