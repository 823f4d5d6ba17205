// The request table checked against a model of the authentication state in
// every state that a small alphabet of requests reaches, over two
// connections of one server.
//
// The model is written from the rules alone: the stored secret (none, or
// one of the secrets written) with the session token made when it was
// stored, and for each connection its authentication fids 1 and 2 (the
// uname each was opened with, whether a write on it was accepted, its copy
// of the token) and whether fid 3 is attached.  Tokens are random, so the
// model names them by number; the check learns a token's real bytes the
// first time the server hands them out, and from then on the same number
// must read the same bytes and another number other bytes.
//
// A breadth-first walk visits every state the alphabet reaches, each once
// (states equal but for the numbering of their tokens are one state).  From
// each it applies every action of the alphabet: the real server is brought
// to that state by replaying the requests that first reached it on a fresh
// Server, and then given the action (an action that by the model changes
// nothing goes to one such server kept in the state for all of them).  Every reply, every console
// line that the request table prints (the authentication and attach lines) and each transcript line
// as the serving loop prints it, with the data of a secret or a token left off, must be the
// model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/message.h"
#include "protocol/transcript.h"
#include "server/connection.h"
#include "server/server.h"

namespace vardok {
namespace {

// ---- The model ------------------------------------------------------------

constexpr int connections = 2;
constexpr std::uint32_t attachedFid = 3;
const std::array<std::string, 2> unames = {"agent", "other"};
// The secrets written: the one the client means, another, and none.
const std::array<std::string, 3> secrets = {"right secret", "wrong", ""};

constexpr int noToken = -1;
constexpr int noSecret = -1;

struct AuthFid {
  int uname = 0;  // index into unames
  bool authenticated = false;
  int token = noToken;
};

struct Conn {
  std::array<std::optional<AuthFid>, 2> authFids;  // fids 1 and 2
  bool attached = false;                           // fid 3
};

struct State {
  int secret = noSecret;  // index into secrets; an empty one stores nothing
  int token = noToken;    // the token made when a secret was last stored
  std::array<Conn, connections> conns;
  int tokensMade = 0;  // the next token's number
};

enum class Op { version, auth, write, read, attach, clunk, reopen };

struct Action {
  int conn;
  Op op;
  std::uint32_t fid = 0;  // auth, write, read, attach (its afid), clunk
  int arg = 0;            // auth, attach: uname; write: secret
};

std::vector<Action> alphabet() {
  std::vector<Action> all;
  for (int c = 0; c < connections; ++c) {
    all.push_back({c, Op::version});
    for (std::uint32_t f : {1u, 2u}) {
      for (int u = 0; u < 2; ++u) all.push_back({c, Op::auth, f, u});
      for (int s = 0; s < 3; ++s) all.push_back({c, Op::write, f, s});
      all.push_back({c, Op::read, f});
      for (int u = 0; u < 2; ++u) all.push_back({c, Op::attach, f, u});
    }
    for (std::uint32_t f : {1u, 2u, attachedFid}) all.push_back({c, Op::clunk, f});
    all.push_back({c, Op::reopen});
  }
  return all;
}

// What an action must show: its reply, with a token named by number, the
// line the request table prints on the way, and what the console hides.
struct Outcome {
  Message reply;
  int tokenRead = noToken;  // the reply's data is this token and a newline
  std::string event;
  bool requestHidden = false;
  bool replyHidden = false;
};

Message message(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

Message refusal(std::uint16_t tag, const char* text) {
  Message m = message(Rerror, tag);
  m.ename = text;
  return m;
}

std::uint16_t tagOf(const Action& a) {
  return a.op == Op::version ? NOTAG : static_cast<std::uint16_t>(10 * (int(a.op) + 1));
}

Outcome writeOn(State& s, AuthFid& af, const Action& a) {
  Outcome o;
  o.requestHidden = true;
  const std::string& written = secrets[static_cast<std::size_t>(a.arg)];
  if (s.secret == noSecret) {
    // Trust on first use; nothing written leaves nothing stored.
    if (!written.empty()) s.secret = a.arg;
    s.token = s.tokensMade++;
    o.event = "✓ Secret established (first connection)\n";
  } else if (secrets[static_cast<std::size_t>(s.secret)] == written) {
    o.event = "✓ Secret verified (reconnection)\n";
  } else {
    o.event = "✗ Secret mismatch!\n";
    o.reply = refusal(tagOf(a), "authentication failed");
    return o;
  }
  af.authenticated = true;
  af.token = s.token;
  o.reply = message(Rwrite, tagOf(a));
  o.reply.count = static_cast<std::uint32_t>(written.size());
  return o;
}

// The model's step: changes `s` and says what the server must show.
Outcome step(State& s, const Action& a) {
  Conn& c = s.conns[static_cast<std::size_t>(a.conn)];
  std::optional<AuthFid>* af = a.fid == 1 || a.fid == 2 ? &c.authFids[a.fid - 1] : nullptr;
  const std::uint16_t tag = tagOf(a);
  Outcome o;
  switch (a.op) {
    case Op::version:
      o.reply = message(Rversion, tag);
      o.reply.msize = 8192;
      o.reply.version = "9P2000";
      return o;
    case Op::auth:
      *af = AuthFid{a.arg};
      o.reply = message(Rauth, tag);
      o.reply.aqid = Qid{a.fid, 0, QTAUTH};
      return o;
    case Op::write:
      if (af->has_value()) return writeOn(s, **af, a);
      o.reply = message(Rwrite, tag);
      o.reply.count = static_cast<std::uint32_t>(secrets[static_cast<std::size_t>(a.arg)].size());
      return o;
    case Op::read:
      if (af->has_value() && !(*af)->authenticated) {
        o.reply = refusal(tag, "write secret first");
        return o;
      }
      o.reply = message(Rread, tag);
      if (af->has_value()) {
        o.tokenRead = (*af)->token;
        o.replyHidden = true;
      } else {
        const std::string hello = "hello from server\n";
        o.reply.data.assign(hello.begin(), hello.end());
        o.reply.count = static_cast<std::uint32_t>(hello.size());
      }
      return o;
    case Op::attach:
      // Only through an authenticated fid of this connection, by the uname
      // it was opened with.
      if (!af->has_value() || !(*af)->authenticated || (*af)->uname != a.arg) {
        o.reply = refusal(tag, "not authenticated");
        return o;
      }
      c.attached = true;
      o.event = "✓ Client attached successfully\n";
      o.reply = message(Rattach, tag);
      o.reply.qid = Qid{0, 0, QTDIR};
      return o;
    case Op::clunk:
      if (af != nullptr) af->reset();
      if (a.fid == attachedFid) c.attached = false;
      o.reply = message(Rclunk, tag);
      return o;
    case Op::reopen: c = Conn{}; return o;
  }
  return o;
}

// The state with its tokens numbered in the order they first appear, as
// text: two states that differ only in the numbers of their tokens are one.
std::string canonical(const State& s) {
  std::map<int, int> renamed;
  auto name = [&renamed](int t) {
    if (t == noToken) return noToken;
    return renamed.emplace(t, static_cast<int>(renamed.size())).first->second;
  };
  std::string key = std::to_string(s.secret) + ":" + std::to_string(name(s.token));
  for (const Conn& c : s.conns) {
    key += c.attached ? "|A" : "|-";
    for (const std::optional<AuthFid>& af : c.authFids) {
      if (!af) {
        key += " .";
        continue;
      }
      key += ' ';
      key += std::to_string(af->uname);
      key += af->authenticated ? '+' : '-';
      key += std::to_string(name(af->token));
    }
  }
  return key;
}

// ---- The real server -------------------------------------------------------

Message request(const Action& a) {
  Message q = message(Tversion, tagOf(a));
  switch (a.op) {
    case Op::version:
      q.msize = 8192;
      q.version = "9P2000";
      break;
    case Op::auth:
      q.type = Tauth;
      q.afid = a.fid;
      q.uname = unames[static_cast<std::size_t>(a.arg)];
      break;
    case Op::write: {
      q.type = Twrite;
      q.fid = a.fid;
      const std::string& secret = secrets[static_cast<std::size_t>(a.arg)];
      q.data.assign(secret.begin(), secret.end());
      break;
    }
    case Op::read:
      q.type = Tread;
      q.fid = a.fid;
      q.count = 1024;
      break;
    case Op::attach:
      q.type = Tattach;
      q.fid = attachedFid;
      q.afid = a.fid;
      q.uname = unames[static_cast<std::size_t>(a.arg)];
      break;
    case Op::clunk:
      q.type = Tclunk;
      q.fid = a.fid;
      break;
    case Op::reopen: break;
  }
  return q;
}

std::string line(const char* mark, const Message& m, bool hidden) {
  return mark + messageText(m, hidden ? DataText::hidden : DataText::shown) + "\n";
}

std::string describe(const std::vector<Action>& path) {
  static const char* const names[] = {"version", "auth",  "write", "read",
                                      "attach",  "clunk", "reopen"};
  std::string out;
  for (const Action& a : path)
    out += std::string(out.empty() ? "" : ", ") + "c" + std::to_string(a.conn) + " " +
           names[static_cast<int>(a.op)] + " " + std::to_string(a.fid) + "/" +
           std::to_string(a.arg);
  return out;
}

// A fresh server with its connections, run alongside the model along one
// path of actions.
class RealServer {
 public:
  RealServer() : server_([this](std::string_view l) { console_ += l; }) {
    for (auto& c : conns_) c.emplace(server_.services());
  }

  // Applies `a` to the server and to `model`; an empty text when the
  // server shows what the model says, else what differs.
  std::string apply(State& model, const Action& a) {
    const Outcome want = step(model, a);
    std::optional<Connection>& conn = conns_[static_cast<std::size_t>(a.conn)];
    if (a.op == Op::reopen) {
      conn.emplace(server_.services());
      return {};
    }
    const Message q = request(a);
    console_.clear();
    console_ += line("← ", q, conn->requestText(q) == DataText::hidden);
    const Message got = conn->answer(q);
    console_ += eventLine(conn->event());
    console_ += line("→ ", got, conn->replyText(q) == DataText::hidden);
    Message expected = want.reply;
    if (want.tokenRead != noToken) {
      std::string problem = token(want.tokenRead, got, expected);
      if (!problem.empty()) return problem;
    }
    const std::string expectedConsole =
        line("← ", q, want.requestHidden) + want.event + line("→ ", expected, want.replyHidden);
    if (!(got == expected))
      return "reply " + messageText(got) + ", the model's " + messageText(expected);
    if (console_ != expectedConsole)
      return "console\n" + console_ + "the model's\n" + expectedConsole;
    return {};
  }

 private:
  // The bytes of token `t` in `expected`: those the server gave for it
  // before, or, the first time, those it gives now if they have a token's
  // form and are no other token's.
  std::string token(int t, const Message& got, Message& expected) {
    auto known = tokens_.find(t);
    if (known == tokens_.end()) {
      const std::string bytes(got.data.begin(), got.data.end());
      const bool form = bytes.size() == 33 && bytes.back() == '\n' &&
                        bytes.find_first_not_of("0123456789abcdef") == 32;
      if (!form) return "not a token: " + messageText(got);
      for (const auto& [other, b] : tokens_)
        if (b == bytes)
          return "token " + std::to_string(t) + " reads as token " + std::to_string(other);
      known = tokens_.emplace(t, bytes).first;
    }
    expected.data.assign(known->second.begin(), known->second.end());
    expected.count = static_cast<std::uint32_t>(expected.data.size());
    return {};
  }

  std::string console_;
  Server server_;
  std::array<std::optional<Connection>, connections> conns_;
  std::map<int, std::string> tokens_;  // real bytes of each token named so far
};

TEST(Model, RequestTableAnswersAsTheModelInEveryReachableState) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Action> actions = alphabet();
  // Each state the walk has reached, by the path that first reached it.
  std::deque<std::vector<Action>> queue{{}};
  std::set<std::string> seen{canonical(State{})};
  std::size_t states = 0;
  std::size_t transitions = 0;
  while (!queue.empty()) {
    const std::vector<Action> path = std::move(queue.front());
    queue.pop_front();
    ++states;
    State here;
    RealServer at;  // brought to this state, and kept there
    for (const Action& earlier : path) {
      const std::string problem = at.apply(here, earlier);
      ASSERT_TRUE(problem.empty()) << describe(path) << ": " << problem;
    }
    const std::string key = canonical(here);
    for (const Action& a : actions) {
      std::vector<Action> next = path;
      next.push_back(a);
      State after = here;
      (void)step(after, a);
      const bool changes = canonical(after) != key || after.tokensMade != here.tokensMade;
      // An action that by the model leaves the state as it is goes to the
      // server kept in this state; any other to a fresh one brought here.
      std::optional<RealServer> fresh;
      RealServer* server = &at;
      State model = here;
      if (changes) {
        server = &fresh.emplace();
        model = State{};
        for (const Action& earlier : path) {
          const std::string problem = server->apply(model, earlier);
          ASSERT_TRUE(problem.empty()) << describe(path) << " again: " << problem;
        }
      }
      const std::string problem = server->apply(model, a);
      ASSERT_TRUE(problem.empty()) << describe(next) << ": " << problem;
      ++transitions;
      if (seen.insert(canonical(model)).second) queue.push_back(std::move(next));
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("model: %zu states, %zu transitions checked against the model (%.1f s)\n", states,
              transitions, took.count());
  EXPECT_GE(states, 1000u);
}

}  // namespace
}  // namespace vardok
