// The longest console lines a peer can make: a Twalk of MAXWELEM names,
// each cut in its line to 256 bytes that are all escaped, of which the
// line shows two and the lengths of the rest, about 2.3 KB a line.  For
// tests of lines that must stay whole however long they are, and together
// with their replies' lines.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/message.h"

namespace vardok::test {

// A Twalk of fid 0 to newfid 1 whose MAXWELEM names are `size` bytes of
// the control byte `byte` each.
inline Message longWalk(std::uint16_t tag, char byte, std::size_t size) {
  Message m;
  m.type = Twalk;
  m.tag = tag;
  m.fid = 0;
  m.newfid = 1;
  m.wname.assign(MAXWELEM, std::string(size, byte));
  return m;
}

// The server's line for the request of longWalk, without its newline:
// each name as its first 256 bytes escaped and its whole length.
// The names take about 2 KiB of the line: the first two are shown, and
// the ones after them by their length alone.
inline std::string longWalkLine(std::uint16_t tag, char byte, std::size_t size) {
  const char hex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(byte);
  std::string name;
  for (int i = 0; i < 256; ++i) name += std::string("\\x") + hex[b >> 4] + hex[b & 15];
  const std::string cut = "...(" + std::to_string(size) + " bytes)";
  name += cut;
  std::string line = "\u2190 Twalk tag " + std::to_string(tag) + " fid 0 newfid 1 wname [";
  for (std::size_t i = 0; i < MAXWELEM; ++i) (line += i == 0 ? "" : " ") += i < 2 ? name : cut;
  return line + "]";
}

// The server's reply line to it.
inline std::string longWalkReplyLine(std::uint16_t tag) {
  return "\u2192 Rerror tag " + std::to_string(tag) + " ename unhandled message type 110";
}

}  // namespace vardok::test
