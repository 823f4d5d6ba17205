/*
 * Answers one connection's 9P2000 requests from two maps of fid records, one for authentication
 * and one for attached roots. A client opens an authentication fid, writes the secret on it and
 * then attaches under the same user name. A handler that adds a record first asks fits(), which
 * checks the connection's limit and charges the shared budget, and then brings used_ into line.
 * What should reach the console or the log is left as flags and events, which the caller must
 * collect before the next answer() clears them.
 */
#include "server/connection.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "platform/secret.h"
#include "protocol/codec.h"
#include "server/budget.h"

namespace vardok {
namespace {

constexpr std::string_view versionAnswered = "9P2000";
constexpr std::string_view rootPath = "/";
constexpr std::string_view helloContent = "hello from server\n";

// Sets `out` to the bytes of `head` followed by `tail` from `offset`, at
// most `count` of them: a fid's content is read in slices, as 9P2000 reads
// go.
void slice(Bytes& out, std::string_view head, std::string_view tail, std::uint64_t offset,
           std::uint32_t count) {
  out.clear();
  const std::size_t size = head.size() + tail.size();
  // A read at or past the end is not an error: it gets no bytes. The test also comes before the
  // narrowing cast below, so the offset is known to fit a size_t.
  if (offset >= size) return;
  const std::size_t from = static_cast<std::size_t>(offset);
  // Limiting count to what is left keeps the sum from wrapping for a huge count.
  const std::size_t to = from + std::min<std::size_t>(count, size - from);
  out.reserve(to - from);
  // The part of each piece that falls in [from, to), in one copy each.
  const auto append = [&out, from, to](std::string_view piece, std::size_t at) {
    // Clamping both ends to the piece gives an empty range for one outside the slice. With a
    // 32-byte head, a 1-byte tail, offset 30 and count 10, [from, to) is [30, 33): the head gives
    // its bytes 30 and 31, the tail its only byte.
    const std::size_t begin = std::clamp(from, at, at + piece.size());
    const std::size_t end = std::clamp(to, at, at + piece.size());
    if (begin == end) return;
    const auto* const p = reinterpret_cast<const std::uint8_t*>(piece.data());
    out.insert(out.end(), p + (begin - at), p + (end - at));
  };
  append(head, 0);
  append(tail, head.size());
}

// "unhandled message type <code>", built in the reply's own ename.
void unhandled(const MessageView& req, Message& r) {
  errorResp(r, req.tag, "unhandled message type ");
  char digits[4];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, req.type);
  // to_chars writes no terminator, so end.ptr alone marks where the digits stop.
  r.ename.append(digits, end.ptr);
}

// What a record costs in its table: the map's node (the record and four
// words of links) and the storage its names take (keptName).  An
// authentication fid is charged up front for the token that an accepted
// write copies into it.
template <class Record>
constexpr std::size_t nodeCost = sizeof(std::pair<const std::uint32_t, Record>) + 4 * sizeof(void*);
constexpr std::size_t tokenChars = 32;

// The extra byte is the string's terminating null; a capacity of 0 counts as no storage outside
// the record.
std::size_t keptBytes(std::size_t bytes) {
  const std::size_t capacity = peerSizedCapacity(bytes);
  return capacity == 0 ? 0 : capacity + 1;
}

// Works from lengths, so that auth() can price a record before building it. fidCost prices the
// stored record by the same sum, with the token at its fixed charge, so an accepted write does not
// change the cost and removal subtracts what was added.
std::size_t authFidCost(std::size_t unameBytes, std::size_t anameBytes) {
  return nodeCost<AuthFid> + keptBytes(unameBytes) + keptBytes(anameBytes) + tokenChars;
}

// A peer's name as a record keeps it, in storage of one of the few sizes
// that peerSizedCapacity allows, so that records replaced and clunked one
// after another leave no block of each size a peer chose behind.
std::string keptName(std::string_view name) {
  std::string kept;
  kept.reserve(peerSizedCapacity(name.size()));
  kept.assign(name);
  return kept;
}
std::size_t fidCost(const AuthFid& af) { return authFidCost(af.uname.size(), af.aname.size()); }
std::size_t fidCost(const Fid& f) { return nodeCost<Fid> + f.path.size(); }

// The cost of the record under `fid` in `table`, 0 when there is none.
template <class Table>
std::size_t costAt(const Table& table, std::uint32_t fid) {
  auto it = table.find(fid);
  return it == table.end() ? 0 : fidCost(it->second);
}

}  // namespace

std::string_view eventLine(ConsoleEvent e) {
  switch (e) {
    case ConsoleEvent::none: return {};
    case ConsoleEvent::established: return "✓ Secret established (first connection)\n";
    case ConsoleEvent::verified: return "✓ Secret verified (reconnection)\n";
    case ConsoleEvent::mismatch: return "✗ Secret mismatch!\n";
    case ConsoleEvent::attached: return "✓ Client attached successfully\n";
  }
  return {};
}

Message Connection::answer(const Message& req) {
  Message r;
  answer(viewOf(req), r);
  return r;
}

void Connection::answer(const Message& req, Message& r) { answer(viewOf(req), r); }

// Clears what the previous request left before dispatching, since most handlers set none of these
// fields and a stale event would be reported again.
void Connection::answer(const MessageView& req, Message& r) {
  event_ = ConsoleEvent::none;
  authWrite_ = AuthWrite{};
  slowedDue_ = false;
  authEvent_.reset();
  refusalDue_ = false;
  switch (req.type) {
    case Tversion: return version(req, r);
    case Tauth: return auth(req, r);
    case Tattach: return attach(req, r);
    case Tread: return read(req, r);
    case Twrite: return write(req, r);
    case Tclunk: return clunk(req, r);
    default: return unhandled(req, r);
  }
}

DataText Connection::requestText(const MessageView& req) const {
  const bool secret = req.type == Twrite && authFids.count(req.fid) != 0;
  return secret ? DataText::hidden : DataText::shown;
}

// A read before authentication is answered with an error that holds no token, so it may be shown.
DataText Connection::replyText(const MessageView& req) const {
  const AuthFid* af = authFid(req.fid);
  const bool token = req.type == Tread && af != nullptr && af->authenticated;
  return token ? DataText::hidden : DataText::shown;
}

void Connection::version(const MessageView& req, Message& r) {
  reply(r, Rversion, req.tag);
  r.msize = std::min(req.msize, maxMessageSize);
  r.version.assign(versionAnswered);
}

void Connection::auth(const MessageView& req, Message& r) {
  const std::size_t added = authFidCost(req.uname.size(), req.aname.size());
  const std::size_t removed = costAt(authFids, req.afid);
  // Refused before anything is touched: a record already under this afid stays as it was, token
  // included.
  if (!fits(added, removed)) return errorResp(r, req.tag, "too many fids");
  // Must precede the assignment, which would let go of the old token's storage without overwriting
  // it.
  forgetToken(req.afid);
  authFids[req.afid] = AuthFid{keptName(req.uname), keptName(req.aname), false, {}};
  used_ = used_ - removed + added;
  reply(r, Rauth, req.tag);
  r.aqid = Qid{req.afid, 0, QTAUTH};
}

void Connection::attach(const MessageView& req, Message& r) {
  const AuthFid* af = authFid(req.afid);
  if (af == nullptr || !af->authenticated || af->uname != req.uname)
    return errorResp(r, req.tag, "not authenticated");
  Fid root{std::string(rootPath)};
  // Priced before the move below, which may leave the path empty.
  const std::size_t added = fidCost(root);
  const std::size_t removed = costAt(fids, req.fid);
  if (!fits(added, removed)) return errorResp(r, req.tag, "too many fids");
  fids[req.fid] = std::move(root);
  used_ = used_ - removed + added;
  event_ = ConsoleEvent::attached;
  reply(r, Rattach, req.tag);
  r.qid = Qid{0, 0, QTDIR};
}

void Connection::read(const MessageView& req, Message& r) {
  const AuthFid* af = authFid(req.fid);
  if (af != nullptr && !af->authenticated) return errorResp(r, req.tag, "write secret first");
  reply(r, Rread, req.tag);
  if (af == nullptr) {
    slice(r.data, helloContent, {}, req.offset, req.count);
  } else {
    slice(r.data, af->token, "\n", req.offset, req.count);
  }
  // Counts the bytes actually sliced: reading the 18-byte greeting from offset 12 with a count of
  // 100 reports 6.
  r.count = static_cast<std::uint32_t>(r.data.size());
}

void Connection::write(const MessageView& req, Message& r) {
  auto it = authFids.find(req.fid);
  if (it != authFids.end()) {
    // A user with too many secrets waiting already is answered at once.
    if (user_ != nullptr && !user_->awaitTurn()) {
      // Set only when the peer is known, because writePeerLog() dereferences peer_ on the strength
      // of this flag.
      refusalDue_ = peer_ && user_->refusalDue();
      return errorResp(r, req.tag, "too many attempts, try again later");
    }
    authWrite_ = services_.secrets.handleAuthWrite(req.tag, it->second, req.data, r);
    authEvent_ = authWrite_.event;
    switch (authWrite_.event) {
      case AuthEvent::established: event_ = ConsoleEvent::established; break;
      case AuthEvent::verified: event_ = ConsoleEvent::verified; break;
      case AuthEvent::mismatch: event_ = ConsoleEvent::mismatch; break;
    }
    if (user_ != nullptr && authWrite_.event == AuthEvent::mismatch)
      slowedDue_ = user_->wrongSecret();
    return;
  }
  reply(r, Rwrite, req.tag);
  r.count = static_cast<std::uint32_t>(req.data.size());
}

// Clears what it has logged, so the serving loop can test peerLogDue() at two points of one
// message without logging an event twice.
void Connection::writePeerLog() {
  if (peer_ && authEvent_) {
    std::string line = peerIdText(*peer_);
    switch (*authEvent_) {
      case AuthEvent::established:
        logAt(LogPriority::notice, line.append(": secret established"));
        break;
      case AuthEvent::verified: logAt(LogPriority::notice, line.append(": secret verified")); break;
      case AuthEvent::mismatch: logAt(LogPriority::refusal, line.append(": secret refused")); break;
    }
  }
  if (refusalDue_)
    logAt(LogPriority::refusal, peerIdText(*peer_) +
                                    ": secret not compared, too many of its user's wait; "
                                    "logged at most once a minute");
  authEvent_.reset();
  refusalDue_ = false;
}

void Connection::writeLogs() {
  reportRefusedLock(authWrite_);
  if (slowedDue_ && user_ != nullptr) user_->reportSlowed(peer_ ? peer_->pid : 0);
  // Resetting this and slowedDue_ turns logsDue() false again.
  authWrite_.lockError = 0;
  slowedDue_ = false;
}

bool Connection::mayWait(const MessageView& req) const {
  return user_ != nullptr && user_->slowed() && req.type == Twrite && authFids.count(req.fid) != 0;
}

void Connection::clunk(const MessageView& req, Message& r) {
  // Both costs are taken while the records still exist, as one number may be in both tables. A
  // number in neither costs 0, and the clunk still succeeds.
  used_ -= costAt(fids, req.fid) + costAt(authFids, req.fid);
  (void)charge(used_);  // giving back never fails
  fids.erase(req.fid);
  forgetToken(req.fid);
  authFids.erase(req.fid);
  reply(r, Rclunk, req.tag);
}

// The tokens are overwritten here because the maps, destroyed after this body, would free them
// with their contents intact.
Connection::~Connection() {
  for (auto& [fid, af] : authFids) wipe(af.token);
  (void)charge(0);  // the tables' charge goes back to the budget
}

void Connection::forgetToken(std::uint32_t fid) {
  auto it = authFids.find(fid);
  if (it != authFids.end()) wipe(it->second.token);
}

const AuthFid* Connection::authFid(std::uint32_t fid) const {
  auto it = authFids.find(fid);
  return it == authFids.end() ? nullptr : &it->second;
}

// Neither subtraction wraps: removed is part of used_, and used_ stays within limit_. With a limit
// of 1000, 900 used and 100 removed, up to 200 may be added. The budget is charged only once the
// limit allows it; used_ is left for the caller to update.
bool Connection::fits(std::size_t added, std::size_t removed) {
  return added <= limit_ - (used_ - removed) && charge(used_ - removed + added);
}

// Settles the difference from the last charge. Going from 0 to 5000 bytes used takes 904, the part
// above the 4096 allowance; dropping to 4500 gives 500 back. A refused take returns before
// charged_ changes, so the earlier charge still stands.
bool Connection::charge(std::size_t used) {
  const std::size_t wanted = used > fidAllowance ? used - fidAllowance : 0;
  if (wanted > charged_ && !services_.budget.take(wanted - charged_)) return false;
  if (wanted < charged_) services_.budget.give(charged_ - wanted);
  charged_ = wanted;
  // Stays true after the charge is given back, since serveRequests() uses it to decide whether the
  // heap should be trimmed at the end.
  wasCharged_ = wasCharged_ || wanted != 0;
  return true;
}

}  // namespace vardok
