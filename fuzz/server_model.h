// What the server must answer, worked out on its own from the rules of the
// request table, for the fuzzers that drive the server: the reply to each
// request, the authentication or attach line due on the way, and which
// transcript lines leave their data off.  It builds its replies itself,
// never with the server's helpers.
//
//   ServerModel model(2, budget);          // two connections of one server
//   Expected e = model.expect(0, request, reply);
//   if (!(reply == e.reply)) ...
//
// Two things the model cannot know in advance it takes from the reply it
// is shown, and then holds the server to: the bytes of a session token
// (random; learned as they are read, and the same token must read the same
// bytes ever after, a new one other bytes), and when a connection's fid
// budget runs out (the cost of a record is the server's own; the model only
// bounds it, below).
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"
#include "protocol/transcript.h"

namespace vardok::fuzz {

[[noreturn]] inline void modelFailure(const std::string& why) {
  (void)std::fprintf(stderr, "server model: %s\n", why.c_str());
  std::abort();
}

struct Expected {
  Message reply;
  std::string_view event;  // the authentication or attach line, or empty
  bool requestHidden = false;
  bool replyHidden = false;
};

class ServerModel {
 public:
  // `budget`: the fid-table limit of each connection in bytes, the
  // server's own (maxFidTableBytes) unless the fuzzer sets another.
  ServerModel(int connections, std::size_t budget)
      : conns_(static_cast<std::size_t>(connections)), budget_(budget) {}

  // The answer to `q` on connection `c`; `got` is the server's reply, from
  // which a token's bytes and a budget refusal are taken (see above).
  Expected expect(int c, const Message& q, const Message& got) {
    Conn& cn = conns_[static_cast<std::size_t>(c)];
    Expected e;
    auto af = cn.authFids.find(q.type == Tattach ? q.afid : q.fid);
    const bool isAuth = af != cn.authFids.end();
    e.requestHidden = q.type == Twrite && isAuth;
    e.replyHidden = q.type == Tread && isAuth && af->second.authenticated;
    switch (q.type) {
      case Tversion:
        e.reply = make(Rversion, q.tag);
        e.reply.msize = std::min<std::uint32_t>(q.msize, 16u << 20);
        e.reply.version = "9P2000";
        break;
      case Tauth: auth(cn, q, got, e); break;
      case Tattach: attach(cn, q, got, e); break;
      case Tread: read(q, got, e, isAuth ? &af->second : nullptr); break;
      case Twrite:
        if (isAuth) return write(q, af->second, e), e;
        e.reply = make(Rwrite, q.tag);
        e.reply.count = static_cast<std::uint32_t>(q.data.size());
        break;
      case Tclunk:
        cn.authFids.erase(q.fid);
        cn.fids.erase(q.fid);
        e.reply = make(Rclunk, q.tag);
        break;
      default: e.reply = error(q.tag, "unhandled message type " + std::to_string(q.type)); break;
    }
    return e;
  }

  // Connection `c` ended: its fids go with it; the store stays.
  void drop(int c) { conns_[static_cast<std::size_t>(c)] = Conn{}; }

  // How many times a first secret was stored (each makes a token).
  int established() const { return tokenCount_; }

 private:
  static constexpr std::size_t tokenBytes = 33;  // 32 hex digits and a newline
  static constexpr std::string_view hello = "hello from server\n";
  // A record costs the server its names, the token an authentication fid
  // may take, and some bytes of its own, at most this many.
  static constexpr std::size_t recordMost = 256;

  struct AuthFid {
    std::string uname;
    std::string aname;
    bool authenticated = false;
    int token = 0;
  };
  struct Conn {
    std::map<std::uint32_t, AuthFid> authFids;
    std::set<std::uint32_t> fids;
  };
  struct Token {
    std::string bytes = std::string(tokenBytes, '\0');
    std::bitset<tokenBytes> known;
  };

  static Message make(std::uint8_t type, std::uint16_t tag) {
    Message m;
    m.type = type;
    m.tag = tag;
    return m;
  }
  static Message error(std::uint16_t tag, std::string text) {
    Message m = make(Rerror, tag);
    m.ename = std::move(text);
    return m;
  }
  static bool refusedForBudget(const Message& got) {
    return got.type == Rerror && got.ename == "too many fids";
  }

  // The storage that a record keeps a name of `bytes` in: none beyond the
  // record for a short one, else one of a few sizes (64, 256, or 1,040
  // bytes and more), so that what a peer sends sets no size of its own.
  static std::size_t keptSize(std::size_t bytes) {
    if (bytes < 16) return 0;
    if (bytes <= 63) return 64;
    if (bytes <= 255) return 256;
    return std::max<std::size_t>(bytes, 1039) + 1;
  }

  // The names a connection's tables hold, and how many records, if the
  // record under `fid` of the table named were replaced by one of `added`
  // name bytes; `kept`: the storage they are kept in instead of their
  // bytes, `added` being the new record's too.
  std::size_t namesWith(const Conn& cn, bool authTable, std::uint32_t fid, std::size_t added,
                        std::size_t& records, bool kept = false) const {
    std::size_t names = added;
    records = 1;
    for (const auto& [n, a] : cn.authFids) {
      if (authTable && n == fid) continue;
      names += kept ? keptSize(a.uname.size()) + keptSize(a.aname.size()) + 32
                    : a.uname.size() + a.aname.size() + 32;
      ++records;
    }
    for (std::uint32_t n : cn.fids) {
      if (!authTable && n == fid) continue;
      names += 1;  // "/"
      ++records;
    }
    return names;
  }

  // Whether the server's refusal or acceptance of a new record keeps the
  // budget: it never holds more name bytes than the budget, and refuses
  // only when the records, their names in the storage they are kept in,
  // could cost more than it.
  bool budgetRefuses(const Conn& cn, bool authTable, std::uint32_t fid, std::size_t added,
                     std::size_t addedKept, const Message& got) const {
    std::size_t records = 0;
    const std::size_t names = namesWith(cn, authTable, fid, added, records);
    if (refusedForBudget(got)) {
      if (namesWith(cn, authTable, fid, addedKept, records, true) + records * recordMost <= budget_)
        modelFailure("\"too many fids\" with " + std::to_string(names) + " name bytes in " +
                     std::to_string(records) + " records under a budget of " +
                     std::to_string(budget_));
      return true;
    }
    if (names > budget_)
      modelFailure(std::to_string(names) + " name bytes accepted under a budget of " +
                   std::to_string(budget_));
    return false;
  }

  void auth(Conn& cn, const Message& q, const Message& got, Expected& e) const {
    if (budgetRefuses(cn, true, q.afid, q.uname.size() + q.aname.size() + 32,
                      keptSize(q.uname.size()) + keptSize(q.aname.size()) + 32, got)) {
      e.reply = error(q.tag, "too many fids");
      return;
    }
    cn.authFids[q.afid] = AuthFid{q.uname, q.aname};
    e.reply = make(Rauth, q.tag);
    e.reply.aqid = Qid{q.afid, 0, QTAUTH};
  }

  void attach(Conn& cn, const Message& q, const Message& got, Expected& e) const {
    auto af = cn.authFids.find(q.afid);
    // The uname of the attach must be the one its afid was opened with.
    if (af == cn.authFids.end() || !af->second.authenticated || af->second.uname != q.uname) {
      e.reply = error(q.tag, "not authenticated");
      return;
    }
    if (budgetRefuses(cn, false, q.fid, 1, 1, got)) {
      e.reply = error(q.tag, "too many fids");
      return;
    }
    cn.fids.insert(q.fid);
    e.event = "✓ Client attached successfully\n";
    e.reply = make(Rattach, q.tag);
    e.reply.qid = Qid{0, 0, QTDIR};
  }

  // The bytes of `content` from `offset`, at most `count` of them.
  static Bytes slice(std::string_view content, std::uint64_t offset, std::uint32_t count) {
    if (offset >= content.size()) return {};
    const auto from = static_cast<std::size_t>(offset);
    const std::size_t n = std::min<std::size_t>(count, content.size() - from);
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                 content.begin() + static_cast<std::ptrdiff_t>(from + n));
  }

  void read(const Message& q, const Message& got, Expected& e, const AuthFid* af) {
    if (af != nullptr && !af->authenticated) {
      e.reply = error(q.tag, "write secret first");
      return;
    }
    e.reply = make(Rread, q.tag);
    if (af == nullptr) {
      e.reply.data = slice(hello, q.offset, q.count);
    } else {
      learn(af->token, q, got);
      e.reply.data = slice(tokens_[af->token].bytes, q.offset, q.count);
    }
    e.reply.count = static_cast<std::uint32_t>(e.reply.data.size());
  }

  // Takes the bytes of token `t` that `got` carries, where it carries as
  // many as the read asks for: each must be of the token's form and equal
  // to what was read of it before.  A token read whole must differ from
  // every other token read whole.
  void learn(int t, const Message& q, const Message& got) {
    Token& token = tokens_[t];
    const Bytes want = slice(std::string(tokenBytes, 'x'), q.offset, q.count);
    if (got.type != Rread || got.data.size() != want.size()) return;  // the comparison fails
    for (std::size_t i = 0; i < got.data.size(); ++i) {
      const std::size_t at = static_cast<std::size_t>(q.offset) + i;
      const char b = static_cast<char>(got.data[i]);
      const bool form = at == tokenBytes - 1 ? b == '\n'
                                             : std::string_view("0123456789abcdef").find(b) !=
                                                   std::string_view::npos;
      if (!form || (token.known[at] && token.bytes[at] != b)) return;
      token.bytes[at] = b;
      token.known[at] = true;
    }
    if (!token.known.all()) return;
    for (const auto& [other, o] : tokens_)
      if (other != t && o.known.all() && o.bytes == token.bytes)
        modelFailure("two tokens with the same bytes");
  }

  void write(const Message& q, AuthFid& af, Expected& e) {
    if (secret_.empty()) {
      // Stored as written, zero bytes too; zero bytes leave the store
      // empty, so the next write stores again, with a new token.
      secret_ = q.data;
      ++tokenCount_;
      e.event = "✓ Secret established (first connection)\n";
    } else if (q.data == secret_) {
      e.event = "✓ Secret verified (reconnection)\n";
    } else {
      e.event = "✗ Secret mismatch!\n";
      e.reply = error(q.tag, "authentication failed");
      return;
    }
    af.authenticated = true;
    af.token = tokenCount_;
    e.reply = make(Rwrite, q.tag);
    e.reply.count = static_cast<std::uint32_t>(q.data.size());
  }

  std::vector<Conn> conns_;
  std::size_t budget_;
  Bytes secret_;
  int tokenCount_ = 0;
  std::map<int, Token> tokens_;
};

}  // namespace vardok::fuzz
