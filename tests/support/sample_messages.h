// One fully populated message of every 9P2000 type, for round trips,
// truncation tables and fuzz seeds.
#pragma once

#include <vector>

#include "protocol/message.h"

namespace vardok::test {

// Requests and their replies share a tag, as they would on a connection; the Rerror at tag 7 has
// no request of its own here. Each call builds a new vector, so a test may alter its messages
// freely.
inline std::vector<Message> sampleMessages() {
  std::vector<Message> all;
  // `fill` sets the fields that belong to the type; the others keep the defaults of Message.
  auto add = [&all](std::uint8_t type, std::uint16_t tag, auto fill) {
    Message m;
    m.type = type;
    m.tag = tag;
    fill(m);
    all.push_back(m);
  };
  // The bytes within each number differ, so a field read in the wrong byte order or cut short does
  // not compare equal.
  const Qid q{0x1122334455667788ull, 0xA1B2C3D4u, QTDIR | QTAUTH};
  const Bytes stat = {47, 0, 1, 0, 2,    0, 0, 0,    0x80, 7, 0, 0, 0, 9, 0, 0, 0,
                      0,  0, 0, 0, 0xED, 1, 0, 0x80, 1,    0, 0, 0, 2, 0, 0, 0, 3,
                      0,  0, 0, 0, 0,    0, 0, 0,    0,    0, 0, 0, 0, 0, 0};
  add(Tversion, NOTAG, [](Message& m) {
    m.msize = 8192;
    m.version = "9P2000";
  });
  add(Rversion, NOTAG, [](Message& m) {
    // The largest 32-bit value, which a signed or narrower field would not carry.
    m.msize = 0xFFFFFFFFu;
    m.version = "9P2000";
  });
  add(Tauth, 1, [](Message& m) {
    m.afid = 1;
    m.uname = "agent";
    m.aname = "";
  });
  add(Rauth, 1, [q](Message& m) { m.aqid = q; });
  add(Tattach, 4, [](Message& m) {
    m.fid = 2;
    m.afid = NOFID;
    m.uname = "u";
    m.aname = "tree";
  });
  add(Rattach, 4, [q](Message& m) { m.qid = q; });
  // The explicit length of 9 keeps the zero byte inside the string; without it the string would
  // end after "zero".
  add(Rerror, 7, [](Message& m) { m.ename = std::string("zero\0byte", 9); });
  add(Tflush, 8, [](Message& m) { m.oldtag = 0xBEEF; });
  add(Rflush, 8, [](Message&) {});
  add(Twalk, 9, [](Message& m) {
    m.fid = 3;
    m.newfid = 4;
    // The empty name in the middle checks that a name of length zero still takes its place in the
    // list.
    m.wname = {"a", "", "long name"};
  });
  add(Rwalk, 9, [q](Message& m) { m.wqid = {q, Qid{1, 2, 3}}; });
  add(Topen, 10, [](Message& m) {
    m.fid = 5;
    m.mode = 3;
  });
  add(Ropen, 10, [q](Message& m) {
    m.qid = q;
    m.iounit = 8168;
  });
  add(Tcreate, 11, [](Message& m) {
    m.fid = 6;
    m.name = "f";
    m.perm = FileMode{DMDIR | 0755};
    m.mode = 1;
  });
  add(Rcreate, 11, [q](Message& m) {
    m.qid = q;
    m.iounit = 1;
  });
  add(Tread, 12, [](Message& m) {
    m.fid = 1;
    m.offset = 0x0102030405060708ull;
    m.count = 1024;
  });
  add(Rread, 12, [](Message& m) { m.data = {'t', 'o', 'k', '\n'}; });
  add(Twrite, 13, [](Message& m) {
    m.fid = 1;
    m.offset = 9;
    m.data = {0, 1, 2, 0xFF};
  });
  add(Rwrite, 13, [](Message& m) { m.count = 4; });
  add(Tclunk, 14, [](Message& m) { m.fid = 7; });
  add(Rclunk, 14, [](Message&) {});
  add(Tremove, 15, [](Message& m) { m.fid = 8; });
  add(Rremove, 15, [](Message&) {});
  add(Tstat, 16, [](Message& m) { m.fid = 9; });
  // The lambda holds its own copy of the bytes, and Twstat below carries the same ones.
  add(Rstat, 16, [stat](Message& m) { m.stat = stat; });
  add(Twstat, 17, [stat](Message& m) {
    m.fid = 10;
    m.stat = stat;
  });
  add(Rwstat, 17, [](Message&) {});
  return all;
}

}  // namespace vardok::test
