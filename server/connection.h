// One connection's state: its fid tables and the request table that
// answers each request from them.  No threads and no sockets: the server
// feeds it decoded requests and sends what it returns.
//
//   Connection c(server.services());
//   Message resp = c.answer(req);   // never fails: errors are Rerror replies
//   c.answer(req, resp);            // the same into a record reused for every reply
//   line += eventLine(c.event());   // the line it brought about, shown by the caller
//   c.writeLogs();                  // and the log lines, once the lines before them are out
//   c.answer(view, resp);           // a request read in place (MessageView)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "protocol/message_view.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"
#include "server/console_sink.h"
#include "server/fids.h"
#include "server/replies.h"
#include "server/secret_store.h"
#include "server/user_pace.h"

namespace vardok {

// The console line that a request brings about between its own line and
// its reply's: an authentication event or an attach.
enum class ConsoleEvent : std::uint8_t { none, established, verified, mismatch, attached };

// The whole line of `e`, newline included; empty for none.
std::string_view eventLine(ConsoleEvent e);
// A test's seam, called after each request is answered with a slot that
// the connection keeps until it ends: a test makes the server hold there
// what no reckoning covers, to see the memory watch shed it.
using RequestHook = void (*)(std::shared_ptr<void>& kept);

// What a connection's requests reach beyond its own tables: the secret
// store, the budget that its tables are charged to past their allowance,
// and the console for the connection's lines.  All of them outlive it.
struct ConnectionServices {
  SecretStore& secrets;
  MemoryBudget& budget;
  const ConsoleSink& console;
  RequestHook requestHook = nullptr;
};

// The most that one connection's fid tables may hold, records and names
// together.  A request that would pass it is refused ("too many fids"), so
// that no peer can grow the server without bound by opening fids.
inline constexpr std::size_t maxFidTableBytes = std::size_t{16} << 20;
// What of that the fixed amount of a connection covers; beyond it the
// records are charged to the server's memory budget as well, which refuses
// them the same way once the connections together have used it up.
inline constexpr std::size_t fidAllowance = 4096;

// One connection's fid tables and the request table that uses them.
class Connection {
 public:
  // `user`, the peer's pace, is asked before each secret is compared and
  // told of each one that mismatched; none for a connection of no known
  // user.
  // `peer`, when known, is named in the log line of each authentication
  // event.
  explicit Connection(const ConnectionServices& services,
                      std::size_t fidTableBytes = maxFidTableBytes, UserPace* user = nullptr,
                      std::optional<PeerId> peer = std::nullopt)
      : services_(services), limit_(fidTableBytes), user_(user), peer_(peer) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Wipes the fids' copies of the token.
  ~Connection();

  // The reply to `req`: its row of the request table.  Nothing is written
  // to the console or the log on the way: what the answer brought about
  // is kept for the caller (event(), writeLogs()), so that no line waits
  // for a slow console while a lock that other connections need is held.
  Message answer(const Message& req);
  // The same into `r`, an empty record or the previous reply, whose
  // storage is reused, so that a connection's replies cost no allocation
  // once the record has grown.
  void answer(const Message& req, Message& r);
  // The same for a request read in place: the request table reads views
  // alone, so answering allocates nothing of a size the peer chose but
  // the records it keeps, which are charged.
  void answer(const MessageView& req, Message& r);

  // The event of the request last answered.
  ConsoleEvent event() const { return event_; }
  // Whether that answer left log lines to write (a user just slowed down,
  // a page lock refused), and writing them.
  bool logsDue() const { return slowedDue_ || authWrite_.lockError != 0; }
  void writeLogs();
  // The log line that names the peer of an authentication event (a
  // secret established, verified or refused, or not compared: logged at
  // most once a minute), when the peer is known; written after the
  // message's console lines, so that they still go out in one write.
  bool peerLogDue() const { return (peer_ && authEvent_) || refusalDue_; }
  void writePeerLog();

  // Whether answering `req` may wait for its user's turn (a secret of a
  // user that is slowed down): its line is then shown before the wait.
  bool mayWait(const Message& req) const { return mayWait(viewOf(req)); }
  bool mayWait(const MessageView& req) const;

  // A write on an authentication fid carries a secret.
  DataText requestText(const Message& req) const { return requestText(viewOf(req)); }
  DataText requestText(const MessageView& req) const;

  // A read on an authenticated fid carries the token.
  DataText replyText(const Message& req) const { return replyText(viewOf(req)); }
  DataText replyText(const MessageView& req) const;

  // Whether the tables ever held more than the allowance.
  bool wasCharged() const { return wasCharged_; }

 private:
  void version(const MessageView& req, Message& r);
  void auth(const MessageView& req, Message& r);
  void attach(const MessageView& req, Message& r);
  void read(const MessageView& req, Message& r);
  void write(const MessageView& req, Message& r);
  void clunk(const MessageView& req, Message& r);

  const AuthFid* authFid(std::uint32_t fid) const;
  // Wipes the token of the authentication fid `fid`, if there is one.
  void forgetToken(std::uint32_t fid);
  // Whether a record of `added` bytes may take the place of one of
  // `removed` bytes (0: none) within the limit and the budget; if so, the
  // budget is charged for it.
  bool fits(std::size_t added, std::size_t removed);
  // Charges the budget for tables that cost `used` bytes, or gives back.
  bool charge(std::size_t used);

  ConnectionServices services_;
  std::size_t limit_;
  UserPace* user_;
  std::optional<PeerId> peer_;
  std::size_t used_ = 0;     // what the records of both tables cost, by fidCost
  std::size_t charged_ = 0;  // what of used_ is charged to the budget
  bool wasCharged_ = false;
  ConsoleEvent event_ = ConsoleEvent::none;
  AuthWrite authWrite_;
  bool slowedDue_ = false;
  std::optional<AuthEvent> authEvent_;  // of the request last answered
  bool refusalDue_ = false;             // a secret not compared, to be logged
  std::map<std::uint32_t, Fid> fids;
  std::map<std::uint32_t, AuthFid> authFids;
};

}  // namespace vardok
