// The records of one connection's two fid tables.
#pragma once

#include <string>

namespace vardok {

// An authentication fid of one connection.
struct AuthFid {
  std::string uname;  // of the Tauth that opened it; an attach must name the same
  std::string aname;
  bool authenticated = false;
  std::string token;  // own copy of the server's token, taken when a write was accepted;
                      // wiped when the record is clunked, replaced or dropped
};

// An attached fid of one connection.
struct Fid {
  std::string path;
};

}  // namespace vardok
