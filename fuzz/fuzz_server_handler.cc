// The server's request handling in process, without threads or sockets: a
// fuzzed sequence of requests on two Connections of one Server, each served
// as Server::handle serves it, every reply and every choice of what the
// console hides checked against a model of the secret store:
//  - once a non-empty secret is established, the secret and the token never
//    change: the same bytes verify and get the same token, others mismatch;
//  - an authentication fid is authenticated only after an accepted write;
//  - an attach succeeds only through an authenticated fid of the same
//    connection, opened with the same uname.
// The input also picks allocations to fail.  A request whose allocation
// fails ends its connection, as in the server, and the secret store must
// then be as it was or established whole, never half of it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>

#include "protocol/codec.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"
#include "server/connection.h"
#include "server/server.h"
#include "tests/support/failing_new.h"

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
  (void)std::fprintf(stderr, "server model: %s\n", why.c_str());
  std::abort();
}

Bytes slice(const std::string& s, std::uint64_t off, std::uint32_t count) {
  if (off >= s.size()) return {};
  std::size_t n = std::min<std::size_t>(count, s.size() - off);
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(off),
               s.begin() + static_cast<std::ptrdiff_t>(off + n));
}

// The model builds its replies on its own, not with the server's helpers.
Message modelReply(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

Message modelError(std::uint16_t tag, std::string text) {
  Message m = modelReply(Rerror, tag);
  m.ename = std::move(text);
  return m;
}

// The reply the server must give, by the model; for a token read
// whose token is not yet known, learns it from `got`.
Message expected(Model& md, int c, const Message& q, const Message& got) {
  auto& afs = md.authFids[c];
  auto af = afs.find(q.type == Tattach ? q.afid : q.fid);
  switch (q.type) {
    case Tversion: {
      Message r = modelReply(Rversion, q.tag);
      r.msize = std::min(q.msize, maxMessageSize);
      r.version = "9P2000";
      return r;
    }
    case Tauth: {
      afs[q.afid] = ModelFid{q.uname};
      Message r = modelReply(Rauth, q.tag);
      r.aqid = Qid{q.afid, 0, QTAUTH};
      return r;
    }
    case Tattach: {
      if (af == afs.end() || !af->second.authenticated || af->second.uname != q.uname)
        return modelError(q.tag, "not authenticated");
      Message r = modelReply(Rattach, q.tag);
      r.qid = Qid{0, 0, QTDIR};
      return r;
    }
    case Tread: {
      Message r = modelReply(Rread, q.tag);
      if (af == afs.end())
        r.data = slice("hello from server\n", q.offset, q.count);
      else if (!af->second.authenticated)
        return modelError(q.tag, "write secret first");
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
      r.count = static_cast<std::uint32_t>(r.data.size());
      return r;
    }
    case Twrite: {
      Message r = modelReply(Rwrite, q.tag);
      r.count = static_cast<std::uint32_t>(q.data.size());
      if (af == afs.end()) return r;
      if (md.secret.empty()) {
        md.secret = q.data;
        ++md.gen;
      } else if (md.secret != q.data)
        return modelError(q.tag, "authentication failed");
      af->second.authenticated = true;
      af->second.tokenGen = md.gen;
      return r;
    }
    case Tclunk: afs.erase(q.fid); return modelReply(Rclunk, q.tag);
    default: return modelError(q.tag, "unhandled message type " + std::to_string(q.type));
  }
}

// The next request, into `q`, a record reused for every request: each
// field a request here carries is set, and no other is ever set.
void request(FuzzedDataProvider& in, Message& q) {
  static const std::string names[] = {"agent", "other", ""};
  static const Bytes secrets[] = {{}, {'s'}, {'s', '\n'}, {'t'}, {0, 's'}};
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
  q.data.clear();
  if (q.type == Twrite)
    q.data = pick == 6 ? in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 4))
                       : secrets[in.ConsumeIntegralInRange(0, 4)];
  if (q.type == Tread || q.type == Twrite || q.type == Tclunk) q.afid = 0;
}

// What Server::handle does with one request, minus the socket and the
// console (the codec and the transcript have fuzzers of their own): the
// reply into a record reused for every request, and whether each
// transcript line hides its data.
struct Served {
  DataText request;
  DataText reply;
};

Served serve(Connection& c, const Message& q, Message& resp) {
  const DataText request = c.requestText(q);
  c.answer(q, resp);
  return Served{request, c.replyText(q)};
}

// What the console must hide, by the model: the data of a write on an
// authentication fid (a secret) and of a read on an authenticated one (the
// token).
void checkHidden(const Model& md, int c, const Message& q, const Served& got) {
  auto af = md.authFids[c].find(q.fid);
  const bool secret = q.type == Twrite && af != md.authFids[c].end();
  const bool token = q.type == Tread && af != md.authFids[c].end() && af->second.authenticated;
  if ((got.request == DataText::hidden) != secret) fail(messageText(q) + ": request data shown");
  if ((got.reply == DataText::hidden) != token) fail(messageText(q) + ": reply data shown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  int established = 0;
  Server server([&established](std::string_view line) {
    if (line == "✓ Secret established (first connection)\n") ++established;
  });
  std::optional<Connection> conns[2];
  conns[0].emplace(server);
  conns[1].emplace(server);
  Model md;
  Message q;
  Message resp;
  FuzzedDataProvider in(data, size);
  // At most one allocation fails in a run, so that what follows it shows
  // whether the store stayed whole: the one chosen of the chosen request.
  const unsigned failingRequest = in.ConsumeIntegral<std::uint8_t>();
  const long failingAllocation = in.ConsumeIntegralInRange(0, 7);
  for (unsigned served = 0; in.remaining_bytes() > 0; ++served) {
    const int c = in.ConsumeBool() ? 1 : 0;
    request(in, q);
    if (served == failingRequest) test::failAllocation(failingAllocation);
    const int before = established;
    std::optional<Served> got;
    try {
      got = serve(*conns[c], q, resp);
    } catch (const std::bad_alloc&) {
    }
    test::stopFailing();
    if (!got) {
      // The connection ends with its fids; the store keeps a write only if
      // it was established, and then whole (checked by what follows).
      if (established != before) (void)expected(md, c, q, Message{});
      md.authFids[c].clear();
      conns[c].emplace(server);
    } else {
      checkHidden(md, c, q, *got);
      const Message want = expected(md, c, q, resp);
      if (!(resp == want))
        fail(messageText(q) + ": got " + messageText(resp) + ", want " + messageText(want));
    }
    if (established != md.gen) fail("establishments");
  }
  return 0;
}
