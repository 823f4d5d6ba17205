// The server's request handling in process: a fuzzed sequence of requests
// on two connections of one Server (each a socketpair end served by
// Server::handle on its own thread, driven one request and reply at a
// time), every reply checked against a model of the secret store:
//  - once a non-empty secret is established, the secret and the token never
//    change: the same bytes verify and get the same token, others mismatch;
//  - an authentication fid is authenticated only after an accepted write;
//  - an attach succeeds only through an authenticated fid of the same
//    connection, opened with the same uname.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "protocol/codec.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"
#include "server/connection.h"
#include "server/server.h"

using namespace vardok;

namespace {

struct ModelFid {
  std::string uname;
  bool authenticated = false;
  int tokenGen = 0;
};
struct Model {
  Bytes secret;
  int gen = 0;                        // tokens made so far
  std::map<int, std::string> tokens;  // token of each generation, once read
  std::map<std::uint32_t, ModelFid> authFids[2];
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "server model: %s\n", why.c_str());
  std::abort();
}

Bytes slice(const std::string& s, std::uint64_t off, std::uint32_t count) {
  if (off >= s.size()) return {};
  std::size_t n = std::min<std::size_t>(count, s.size() - off);
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(off),
               s.begin() + static_cast<std::ptrdiff_t>(off + n));
}

// The reply the server must give, by the model; for a token read
// whose token is not yet known, learns it from `got`.
Message expected(Model& md, int c, const Message& q, const Message& got) {
  auto& afs = md.authFids[c];
  auto af = afs.find(q.type == Tattach ? q.afid : q.fid);
  switch (q.type) {
    case Tversion: {
      Message r = reply(Rversion, q.tag);
      r.msize = std::min(q.msize, maxMessageSize);
      r.version = "9P2000";
      return r;
    }
    case Tauth: {
      afs[q.afid] = ModelFid{q.uname};
      Message r = reply(Rauth, q.tag);
      r.aqid = Qid{q.afid, 0, QTAUTH};
      return r;
    }
    case Tattach: {
      if (af == afs.end() || !af->second.authenticated || af->second.uname != q.uname)
        return errorResp(q.tag, "not authenticated");
      Message r = reply(Rattach, q.tag);
      r.qid = Qid{0, 0, QTDIR};
      return r;
    }
    case Tread: {
      Message r = reply(Rread, q.tag);
      if (af == afs.end())
        r.data = slice("hello from server\n", q.offset, q.count);
      else if (!af->second.authenticated)
        return errorResp(q.tag, "write secret first");
      else {
        std::string& token = md.tokens[af->second.tokenGen];
        if (token.empty() && q.offset == 0 && q.count >= 33 && got.data.size() == 33)
          token.assign(got.data.begin(), got.data.end());
        if (token.empty()) return got;  // not yet known: checked once it is read whole
        if (token.size() != 33 || token[32] != '\n' ||
            token.find_first_not_of("0123456789abcdef") != 32)
          fail("token form");
        r.data = slice(token, q.offset, q.count);
      }
      return r;  // a decoded Rread keeps its count in data alone
    }
    case Twrite: {
      Message r = reply(Rwrite, q.tag);
      r.count = static_cast<std::uint32_t>(q.data.size());
      if (af == afs.end()) return r;
      if (md.secret.empty()) {
        md.secret = q.data;
        ++md.gen;
      } else if (md.secret != q.data)
        return errorResp(q.tag, "authentication failed");
      af->second.authenticated = true;
      af->second.tokenGen = md.gen;
      return r;
    }
    case Tclunk: afs.erase(q.fid); return reply(Rclunk, q.tag);
    default: return errorResp(q.tag, "unhandled message type " + std::to_string(q.type));
  }
}

Message request(FuzzedDataProvider& in) {
  static const std::string names[] = {"agent", "other", ""};
  static const Bytes secrets[] = {{}, {'s'}, {'s', '\n'}, {'t'}, {0, 's'}};
  Message q;
  const std::uint8_t pick = in.ConsumeIntegralInRange<std::uint8_t>(0, 7);
  const std::uint8_t types[] = {Tversion, Tauth, Tattach, Tread, Twrite, Tclunk, Twrite, 0};
  q.type = types[pick];
  if (q.type == 0) {
    q.type = in.ConsumeIntegralInRange<std::uint8_t>(100, 127);
    if (q.type == Terror) q.type = Tflush;
  }
  q.tag = in.ConsumeIntegral<std::uint16_t>();
  q.fid = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  q.afid = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  q.uname = names[in.ConsumeIntegralInRange(0, 2)];
  q.msize = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : 8192;
  q.offset = in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
  q.count = in.ConsumeBool() ? 1024 : in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
  if (q.type == Twrite)
    q.data = pick == 6 ? in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 4))
                       : secrets[in.ConsumeIntegralInRange(0, 4)];
  if (q.type == Tread || q.type == Twrite || q.type == Tclunk) q.afid = 0;
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  int established = 0;
  Server server([&established](std::string_view line) {
    if (line == "✓ Secret established (first connection)\n") ++established;  // under mu
  });
  int ends[2][2];
  std::thread serving[2];
  for (int c = 0; c < 2; ++c) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends[c]) != 0) std::abort();
    serving[c] = std::thread([&server, fd = ends[c][1]] { server.handle(UniqueFd(fd)); });
  }
  Model md;
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    const int c = in.ConsumeBool() ? 1 : 0;
    const Message q = request(in);
    FdStream s(ends[c][0]);
    if (!writeMessage(s, q)) fail("send");
    Result<Message> got = readMessage(s);
    if (!got) fail("read: " + got.error().text());
    const Message want = expected(md, c, q, got.value());
    if (!(got.value() == want))
      fail(messageText(q) + ": got " + messageText(got.value()) + ", want " + messageText(want));
    if (established != md.gen) fail("establishments");
  }
  for (int c = 0; c < 2; ++c) {
    ::close(ends[c][0]);
    serving[c].join();
  }
  return 0;
}
