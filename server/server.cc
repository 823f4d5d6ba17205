#include "server/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "protocol/codec.h"
#include "protocol/console.h"
#include "protocol/log.h"
#include "protocol/random_hex.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"

namespace vardok {
namespace {

constexpr std::string_view versionAnswered = "9P2000";
constexpr std::string_view rootPath = "/";
constexpr std::string_view helloContent = "hello from server\n";

// Connection threads are many and shallow; a small stack keeps thousands
// of idle connections cheap.  Sanitizers need far deeper frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t connectionStack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t connectionStack = std::size_t{1} << 20;
#else
constexpr std::size_t connectionStack = std::size_t{64} << 10;
#endif
#else
constexpr std::size_t connectionStack = std::size_t{64} << 10;
#endif

constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds lastAcceptPause{1000};

Message reply(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

// Compares over the whole stored length whatever the written bytes are, so
// the time taken does not tell where they first differ.
bool sameSecret(const Bytes& stored, const Bytes& written) {
  unsigned diff = stored.size() == written.size() ? 0u : 1u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::uint8_t w = i < written.size() ? written[i] : 0;
    diff |= static_cast<unsigned>(stored[i] ^ w);
  }
  return diff == 0;
}

// The bytes of `head` followed by `tail` from `offset`, at most `count` of
// them: a fid's content is read in slices, as 9P2000 reads go.
Bytes slice(std::string_view head, std::string_view tail, std::uint64_t offset,
            std::uint32_t count) {
  const std::size_t size = head.size() + tail.size();
  if (offset >= size) return {};
  const std::size_t from = static_cast<std::size_t>(offset);
  const std::size_t to = from + std::min<std::size_t>(count, size - from);
  Bytes out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i)
    out.push_back(static_cast<std::uint8_t>(i < head.size() ? head[i] : tail[i - head.size()]));
  return out;
}

// One connection's fid tables and the request table that uses them.
class Connection {
 public:
  explicit Connection(Server& server) : server_(server) {}

  Message answer(const Message& req) {
    switch (req.type) {
      case Tversion: return version(req);
      case Tauth: return auth(req);
      case Tattach: return attach(req);
      case Tread: return read(req);
      case Twrite: return write(req);
      case Tclunk: return clunk(req);
      default: return errorResp(req.tag, "unhandled message type " + std::to_string(req.type));
    }
  }

  // A write on an authentication fid carries a secret.
  DataText requestText(const Message& req) const {
    const bool secret = req.type == Twrite && authFids.count(req.fid) != 0;
    return secret ? DataText::hidden : DataText::shown;
  }

  // A read on an authenticated fid carries the token.
  DataText replyText(const Message& req) const {
    const AuthFid* af = authFid(req.fid);
    const bool token = req.type == Tread && af != nullptr && af->authenticated;
    return token ? DataText::hidden : DataText::shown;
  }

 private:
  Message version(const Message& req) {
    Message r = reply(Rversion, req.tag);
    r.msize = std::min(req.msize, maxMessageSize);
    r.version = versionAnswered;
    return r;
  }

  Message auth(const Message& req) {
    authFids[req.afid] = AuthFid{req.uname, req.aname, false, {}};
    Message r = reply(Rauth, req.tag);
    r.aqid = Qid{req.afid, 0, QTAUTH};
    return r;
  }

  Message attach(const Message& req) {
    const AuthFid* af = authFid(req.afid);
    if (af == nullptr || !af->authenticated || af->uname != req.uname)
      return errorResp(req.tag, "not authenticated");
    fids[req.fid] = Fid{std::string(rootPath)};
    server_.console("✓ Client attached successfully\n");
    Message r = reply(Rattach, req.tag);
    r.qid = Qid{0, 0, QTDIR};
    return r;
  }

  Message read(const Message& req) {
    Message r = reply(Rread, req.tag);
    const AuthFid* af = authFid(req.fid);
    if (af == nullptr) {
      r.data = slice(helloContent, {}, req.offset, req.count);
    } else if (!af->authenticated) {
      return errorResp(req.tag, "write secret first");
    } else {
      r.data = slice(af->token, "\n", req.offset, req.count);
    }
    r.count = static_cast<std::uint32_t>(r.data.size());
    return r;
  }

  Message write(const Message& req) {
    auto it = authFids.find(req.fid);
    if (it != authFids.end()) return server_.handleAuthWrite(req.tag, it->second, req.data);
    Message r = reply(Rwrite, req.tag);
    r.count = static_cast<std::uint32_t>(req.data.size());
    return r;
  }

  Message clunk(const Message& req) {
    fids.erase(req.fid);
    authFids.erase(req.fid);
    return reply(Rclunk, req.tag);
  }

  const AuthFid* authFid(std::uint32_t fid) const {
    auto it = authFids.find(fid);
    return it == authFids.end() ? nullptr : &it->second;
  }

  Server& server_;
  std::map<std::uint32_t, Fid> fids;
  std::map<std::uint32_t, AuthFid> authFids;
};

struct ConnectionStart {
  Server* server;
  UniqueFd conn;
};

void* runConnection(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  start->server->handle(std::move(start->conn));
  return nullptr;
}

// Starts a detached thread with a small stack for one connection.  When no
// thread can be started the connection is closed and the server goes on.
void startConnection(Server& server, UniqueFd conn) {
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{&server, std::move(conn)});
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setstacksize(&attr, connectionStack);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, runConnection, start.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    logLine("connection closed: " + Error::system("pthread_create", rc).text());
    return;
  }
  (void)start.release();  // owned by the new thread from here on
}

std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return firstAcceptPause;
  return std::min(pause * 2, lastAcceptPause);
}

}  // namespace

Server::Server(ConsoleSink sink) : console_(sink ? std::move(sink) : ConsoleSink(consoleWrite)) {}

void Server::handle(UniqueFd conn) {
  console("New connection from " + peerText(conn.get()) + "\n");
  Connection c(*this);
  FdStream stream(conn.get());
  // Reused for every line and every reply of this connection, so that a
  // message costs no allocation of its own for either.
  std::string line;
  Bytes wire;
  for (;;) {
    Result<Message> req = readMessage(stream);
    if (!req) {
      if (!req.error().isEndOfStream()) logLine("read: " + req.error().text());
      return;
    }
    printMessage(line, "← ", req.value(), c.requestText(req.value()));
    const Message resp = c.answer(req.value());
    printMessage(line, "→ ", resp, c.replyText(req.value()));
    Status sent = writeMessage(stream, resp, wire);
    if (!sent) {
      logLine("write: " + sent.error().text());
      return;
    }
  }
}

void Server::printMessage(std::string& line, std::string_view mark, const Message& m,
                          DataText data) const {
  line.assign(mark);
  appendMessageText(line, m, data);
  line += '\n';
  console(line);
}

Message Server::handleAuthWrite(std::uint16_t tag, AuthFid& af, const Bytes& clientSecret) {
  std::lock_guard<std::mutex> lock(mu);
  if (secret.empty()) {
    secret = clientSecret;
    token = randomToken();
    console("✓ Secret established (first connection)\n");
  } else if (sameSecret(secret, clientSecret)) {
    console("✓ Secret verified (reconnection)\n");
  } else {
    console("✗ Secret mismatch!\n");
    return errorResp(tag, "authentication failed");
  }
  af.authenticated = true;
  af.token = token;
  Message r = reply(Rwrite, tag);
  r.count = static_cast<std::uint32_t>(clientSecret.size());
  return r;
}

std::string randomToken() { return randomHex(); }

Message errorResp(std::uint16_t tag, std::string_view text) {
  Message r = reply(Rerror, tag);
  r.ename = text;
  return r;
}

std::string peerText(int conn) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  // A peer whose name cannot be had is shown like one that bound none.
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "@";
  const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
  if (len <= pathOffset || addr.sun_path[0] == '\0') return "@";
  const std::size_t most = std::min<std::size_t>(len - pathOffset, sizeof addr.sun_path);
  return std::string(addr.sun_path, strnlen(addr.sun_path, most));
}

Result<UniqueFd, std::string> listenUnix(const std::string& path) {
  const std::string where = "listen unix " + path + ": ";
  (void)::unlink(path.c_str());  // a socket left by an earlier run; none is the normal case
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return where + "bind: " + errnoText(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return where + Error::system("socket", errno).text();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return where + Error::system("bind", errno).text();
  if (::listen(fd.get(), SOMAXCONN) != 0) return where + Error::system("listen", errno).text();
  return fd;
}

void acceptForever(Server& server, int listener) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = std::chrono::milliseconds(0);
      startConnection(server, UniqueFd(fd));
      continue;
    }
    if (errno == EINTR) continue;
    logLine("accept: " + Error::system("accept4", errno).text());
    // Failures that repeat (no descriptors left) must not spin and flood the log.
    pause = nextAcceptPause(pause);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace vardok
