// The five requests of the client's exchange, written out here on their
// own so that tests of the server do not lean on the client code they are
// measured against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace vardok::test {

inline Message request(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

// Version, auth of fid 1, write of `secret` on fid 1, read of fid 1,
// attach of fid 2 through fid 1; user "agent" throughout.
inline std::vector<Message> exchangeRequests(std::string_view secret) {
  Message version = request(Tversion, NOTAG);
  version.msize = 8192;
  version.version = "9P2000";
  Message auth = request(Tauth, 1);
  auth.afid = 1;
  auth.uname = "agent";
  Message write = request(Twrite, 2);
  write.fid = 1;
  write.data.assign(secret.begin(), secret.end());
  Message read = request(Tread, 3);
  read.fid = 1;
  read.count = 1024;
  Message attach = request(Tattach, 4);
  attach.fid = 2;
  attach.afid = 1;
  attach.uname = "agent";
  return {version, auth, write, read, attach};
}

// The server's thirteen console lines, without their newlines, for one
// exchange whose secret has 32 bytes; `authLine` is its authentication line.
inline std::vector<std::string> exchangeConsoleLines(const std::string& authLine) {
  return {
      "New connection from @",
      "← Tversion tag 65535 msize 8192 version '9P2000'",
      "→ Rversion tag 65535 msize 8192 version '9P2000'",
      "← Tauth tag 1 afid 1 uname agent aname ",
      "→ Rauth tag 1 qid (0000000000000001 0 A)",
      "← Twrite tag 2 fid 1 offset 0 count 32",
      authLine,
      "→ Rwrite tag 2 count 32",
      "← Tread tag 3 fid 1 offset 0 count 1024",
      "→ Rread tag 3 count 33",
      "← Tattach tag 4 fid 2 afid 1 uname agent aname ",
      "✓ Client attached successfully",
      "→ Rattach tag 4 qid (0000000000000000 0 d)",
  };
}

}  // namespace vardok::test
