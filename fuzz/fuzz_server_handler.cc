// The server's request handling in process, without threads or sockets: a
// fuzzed sequence of requests on two Connections of one Server, each served
// as Server::handle serves it, every reply, every authentication or attach
// line and every choice of what the console hides checked against the
// model of fuzz/server_model.h.  Fids and afids range over small numbers,
// NOFID and any other, names and versions over short, long and fuzzed
// texts, offsets and counts over their whole width, and each connection
// gets a fid budget from the input, often a small one, so that the "too
// many fids" refusals are reached.
// The input also picks allocations to fail.  A request whose allocation
// fails ends its connection, as in the server, and the secret store must
// then be as it was or established whole, never half of it.
#include <fuzzer/FuzzedDataProvider.h>

#include <new>
#include <optional>
#include <string>

#include "fuzz/server_model.h"
#include "protocol/transcript.h"
#include "server/connection.h"
#include "server/server.h"
#include "tests/support/failing_new.h"

using namespace vardok;
using vardok::fuzz::Expected;
using vardok::fuzz::modelFailure;
using vardok::fuzz::ServerModel;

namespace {

std::uint32_t fidNumber(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return NOFID;
    case 1: return NOFID - 1;
    case 2: return in.ConsumeIntegral<std::uint32_t>();
    default: return in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  }
}

std::string text(FuzzedDataProvider& in, std::string_view usual) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return {};
    case 1: return std::string(300, 'n');  // a few of these fill a small budget
    case 2: return in.ConsumeRandomLengthString(64);
    default: return std::string(usual);
  }
}

// The next request, into `q`, a record reused for every request: each
// field a request here carries is set, and no other is ever set.
void request(FuzzedDataProvider& in, Message& q) {
  static const Bytes secrets[] = {{}, {'s'}, {'s', '\n'}, {'t'}, {0, 's'}};
  const std::uint8_t pick = in.ConsumeIntegralInRange<std::uint8_t>(0, 7);
  const std::uint8_t types[] = {Tversion, Tauth, Tattach, Tread, Twrite, Tclunk, Twrite, 0};
  q.type = types[pick];
  if (q.type == 0) {
    q.type = in.ConsumeIntegralInRange<std::uint8_t>(100, 127);
    if (q.type == Terror) q.type = Tflush;
  }
  q.tag = in.ConsumeIntegral<std::uint16_t>();
  q.fid = fidNumber(in);
  q.afid = fidNumber(in);
  q.uname = in.ConsumeBool() ? "agent" : text(in, "other");
  q.aname = text(in, "");
  q.version = text(in, "9P2000");
  q.msize = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : 8192;
  q.offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 40)
                              : in.ConsumeIntegral<std::uint64_t>();
  q.count =
      in.ConsumeBool() ? 1024 : in.ConsumeIntegral<std::uint32_t>() >> (in.ConsumeBool() ? 27 : 0);
  q.data.clear();
  if (q.type == Twrite)
    q.data = pick == 6 ? in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 4))
                       : secrets[in.ConsumeIntegralInRange(0, 4)];
  if (q.type == Tread || q.type == Twrite || q.type == Tclunk) q.afid = 0;
}

// What Server::handle does with one request, minus the socket (the
// connection fuzzer drives that): the reply into a record reused for every
// request, and whether each transcript line hides its data.
struct Served {
  DataText request;
  DataText reply;
  ConsoleEvent event;
};

Served serve(Connection& c, const Message& q, Message& resp) {
  const DataText request = c.requestText(q);
  c.answer(q, resp);
  return Served{request, c.replyText(q), c.event()};
}

void check(const Message& q, const Served& got, const Message& resp, const std::string& lines,
           const Expected& want) {
  if ((got.request == DataText::hidden) != want.requestHidden)
    modelFailure(messageText(q) + ": request data shown or hidden wrongly");
  if ((got.reply == DataText::hidden) != want.replyHidden)
    modelFailure(messageText(q) + ": reply data shown or hidden wrongly");
  if (!(resp == want.reply))
    modelFailure(messageText(q) + ": got " + messageText(resp) + ", want " +
                 messageText(want.reply));
  if (lines != want.event) modelFailure(messageText(q) + ": console \"" + lines + "\"");
}

std::size_t budget(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return maxFidTableBytes;
  return in.ConsumeIntegralInRange<std::size_t>(0, 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  int established = 0;
  std::string lines;  // the event line of the request being served
  Server server([](std::string_view) {});
  FuzzedDataProvider in(data, size);
  const std::size_t limit = budget(in);
  std::optional<Connection> conns[2];
  conns[0].emplace(server.services(), limit);
  conns[1].emplace(server.services(), limit);
  ServerModel model(2, limit);
  Message q;
  Message resp;
  // At most one allocation fails in a run, so that what follows it shows
  // whether the store stayed whole: the one chosen of the chosen request.
  const unsigned failingRequest = in.ConsumeIntegral<std::uint8_t>();
  const long failingAllocation = in.ConsumeIntegralInRange(0, 7);
  for (unsigned served = 0; in.remaining_bytes() > 0; ++served) {
    const int c = in.ConsumeBool() ? 1 : 0;
    request(in, q);
    lines.clear();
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
      // it was established, and then whole (checked by what follows).  The
      // event was set before anything of the answer could fail.
      if (conns[c]->event() == ConsoleEvent::established) ++established;
      if (established != before) (void)model.expect(c, q, Message{});
      model.drop(c);
      conns[c].emplace(server.services(), limit);
    } else {
      lines.assign(eventLine(got->event));
      if (got->event == ConsoleEvent::established) ++established;
      check(q, *got, resp, lines, model.expect(c, q, resp));
    }
    if (established != model.established()) modelFailure("establishments");
  }
  return 0;
}
