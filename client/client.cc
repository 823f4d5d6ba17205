#include "client/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/random_hex.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"

namespace vardok::client {
namespace {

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

// The rest of the "Session token: " line: the token reply's data, escaped,
// except that a newline ending the data still ends the line.
std::string tokenLine(const Bytes& data) {
  std::string_view text = asText(data);
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine) text.remove_suffix(1);
  std::string line = "Session token: ";
  appendEscaped(line, text);
  if (endsLine) line += '\n';
  return line;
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
bool runStep(Stream& stream, const Step& step, const Output& out) {
  Status sent = writeMessage(stream, step.request);
  if (!sent) {
    out.log(sent.error().text());
    return false;
  }
  Result<Message> reply = readMessage(stream);
  if (!reply) {
    out.log(reply.error().text());
    return false;
  }
  const Message& m = reply.value();
  out.console(std::string(step.label) + messageText(m) + "\n");
  if (step.showsToken) out.console(tokenLine(m.data));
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

Output standardOutput() { return {consoleWrite, logLine}; }

std::string takeSecret(char* arg) {
  std::string secret(arg);
  std::memset(arg, 0, secret.size());
  return secret;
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
  if (argc < 2 || argv[1] == nullptr) {
    out.console("Usage: client <secret>\n");
    out.console("       client new      (generate new secret)\n");
    return 1;
  }
  std::string secret;
  if (std::strcmp(argv[1], "new") == 0) {
    secret = randomHex();
    out.console("Generated secret: " + secret + "\n");
  } else {
    secret = takeSecret(argv[1]);
  }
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
  for (const Step& step : exchange(secret)) {
    if (!runStep(stream, step, out)) return 1;
  }
  out.console("\n✓ Successfully authenticated and attached!\n");
  out.console("Use this secret to reconnect: " + secret + "\n");
  return 0;
}

}  // namespace vardok::client
