#include "server/replies.h"

#include "protocol/codec.h"

namespace vardok {

Message reply(std::uint8_t type, std::uint16_t tag) {
  Message m;
  reply(m, type, tag);
  return m;
}

void reply(Message& r, std::uint8_t type, std::uint16_t tag) {
  // The record holds the fields of the previous reply's type alone, which
  // every row of the request table sets on an emptied record: only those
  // are reset.
  resetMessage(r);
  r.type = type;
  r.tag = tag;
}

Message errorResp(std::uint16_t tag, std::string_view text) {
  Message r;
  errorResp(r, tag, text);
  return r;
}

void errorResp(Message& r, std::uint16_t tag, std::string_view text) {
  reply(r, Rerror, tag);
  r.ename.assign(text);
}

}  // namespace vardok
