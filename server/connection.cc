#include "server/connection.h"

#include <algorithm>
#include <string_view>

#include "protocol/codec.h"
#include "server/server.h"

namespace vardok {
namespace {

constexpr std::string_view versionAnswered = "9P2000";
constexpr std::string_view rootPath = "/";
constexpr std::string_view helloContent = "hello from server\n";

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

}  // namespace

Message reply(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

Message errorResp(std::uint16_t tag, std::string_view text) {
  Message r = reply(Rerror, tag);
  r.ename = text;
  return r;
}

Message Connection::answer(const Message& req) {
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

DataText Connection::requestText(const Message& req) const {
  const bool secret = req.type == Twrite && authFids.count(req.fid) != 0;
  return secret ? DataText::hidden : DataText::shown;
}

DataText Connection::replyText(const Message& req) const {
  const AuthFid* af = authFid(req.fid);
  const bool token = req.type == Tread && af != nullptr && af->authenticated;
  return token ? DataText::hidden : DataText::shown;
}

Message Connection::version(const Message& req) {
  Message r = reply(Rversion, req.tag);
  r.msize = std::min(req.msize, maxMessageSize);
  r.version = versionAnswered;
  return r;
}

Message Connection::auth(const Message& req) {
  authFids[req.afid] = AuthFid{req.uname, req.aname, false, {}};
  Message r = reply(Rauth, req.tag);
  r.aqid = Qid{req.afid, 0, QTAUTH};
  return r;
}

Message Connection::attach(const Message& req) {
  const AuthFid* af = authFid(req.afid);
  if (af == nullptr || !af->authenticated || af->uname != req.uname)
    return errorResp(req.tag, "not authenticated");
  fids[req.fid] = Fid{std::string(rootPath)};
  server_.console("✓ Client attached successfully\n");
  Message r = reply(Rattach, req.tag);
  r.qid = Qid{0, 0, QTDIR};
  return r;
}

Message Connection::read(const Message& req) {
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

Message Connection::write(const Message& req) {
  auto it = authFids.find(req.fid);
  if (it != authFids.end()) return server_.handleAuthWrite(req.tag, it->second, req.data);
  Message r = reply(Rwrite, req.tag);
  r.count = static_cast<std::uint32_t>(req.data.size());
  return r;
}

Message Connection::clunk(const Message& req) {
  fids.erase(req.fid);
  authFids.erase(req.fid);
  return reply(Rclunk, req.tag);
}

const AuthFid* Connection::authFid(std::uint32_t fid) const {
  auto it = authFids.find(fid);
  return it == authFids.end() ? nullptr : &it->second;
}

}  // namespace vardok
