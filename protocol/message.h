// The in-memory record of one 9P2000 message and its companions.
//
// One Message record serves every message type: a message uses the fields
// its type carries and leaves the others zero or empty.  Byte strings are
// copied as they are (zero bytes allowed, no text validation).  A decoded
// Message owns everything it holds.
//
// Two fields differ from a plain copy of the wire:
//  - Twrite and Rread: the wire count is always data.size().  Encoding
//    ignores `count`; decoding leaves it zero.
//  - Rstat and Twstat: `stat` holds the bytes after the 2-byte stat count.
#pragma once

#include "cxx20.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vardok {

using Bytes = std::vector<std::uint8_t>;

// Message type codes.
enum : std::uint8_t {
  Tversion = 100,
  Rversion = 101,
  Tauth = 102,
  Rauth = 103,
  Tattach = 104,
  Rattach = 105,
  Terror = 106,  // refused in both directions
  Rerror = 107,
  Tflush = 108,
  Rflush = 109,
  Twalk = 110,
  Rwalk = 111,
  Topen = 112,
  Ropen = 113,
  Tcreate = 114,
  Rcreate = 115,
  Tread = 116,
  Rread = 117,
  Twrite = 118,
  Rwrite = 119,
  Tclunk = 120,
  Rclunk = 121,
  Tremove = 122,
  Rremove = 123,
  Tstat = 124,
  Rstat = 125,
  Twstat = 126,
  Rwstat = 127,
};

inline constexpr std::uint16_t NOTAG = 0xFFFF;
inline constexpr std::uint32_t NOFID = 0xFFFFFFFF;
inline constexpr std::size_t MAXWELEM = 16;

// Qid type bits.
inline constexpr std::uint8_t QTDIR = 0x80;
inline constexpr std::uint8_t QTAPPEND = 0x40;
inline constexpr std::uint8_t QTEXCL = 0x20;
inline constexpr std::uint8_t QTMOUNT = 0x10;
inline constexpr std::uint8_t QTAUTH = 0x08;
inline constexpr std::uint8_t QTTMP = 0x04;
inline constexpr std::uint8_t QTSYMLINK = 0x02;
inline constexpr std::uint8_t QTFILE = 0x00;

// FileMode flag and permission bits.
inline constexpr std::uint32_t DMDIR = 0x80000000;
inline constexpr std::uint32_t DMAPPEND = 0x40000000;
inline constexpr std::uint32_t DMEXCL = 0x20000000;
inline constexpr std::uint32_t DMMOUNT = 0x10000000;
inline constexpr std::uint32_t DMAUTH = 0x08000000;
inline constexpr std::uint32_t DMTMP = 0x04000000;
inline constexpr std::uint32_t DMSYMLINK = 0x02000000;
inline constexpr std::uint32_t DMDEVICE = 0x00800000;
inline constexpr std::uint32_t DMNAMEDPIPE = 0x00200000;
inline constexpr std::uint32_t DMSOCKET = 0x00100000;
inline constexpr std::uint32_t DMSETUID = 0x00080000;
inline constexpr std::uint32_t DMSETGID = 0x00040000;
inline constexpr std::uint32_t DMREAD = 4;
inline constexpr std::uint32_t DMWRITE = 2;
inline constexpr std::uint32_t DMEXEC = 1;

struct Qid {
  std::uint64_t path = 0;
  std::uint32_t vers = 0;
  std::uint8_t type = 0;
  bool operator==(const Qid&) const = default;
};

// The 9P2000 permission word: a type of its own so that the transcript can
// print it in its own form.
struct FileMode {
  std::uint32_t bits = 0;
  bool operator==(const FileMode&) const = default;
};

struct DirEntry {
  std::uint16_t type = 0;
  std::uint32_t dev = 0;
  Qid qid;
  FileMode mode;
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;
  std::uint64_t length = 0;
  std::string name;
  std::string uid;
  std::string gid;
  std::string muid;
  bool operator==(const DirEntry&) const = default;
};

struct Message {
  std::uint8_t type = 0;
  std::uint32_t fid = 0;
  std::uint16_t tag = 0;
  std::uint32_t msize = 0;
  std::string version;
  std::uint16_t oldtag = 0;
  std::string ename;
  Qid qid;
  std::uint32_t iounit = 0;
  Qid aqid;
  std::uint32_t afid = 0;
  std::string uname;
  std::string aname;
  FileMode perm;
  std::string name;
  std::uint8_t mode = 0;
  std::uint32_t newfid = 0;
  std::vector<std::string> wname;
  std::vector<Qid> wqid;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  Bytes data;
  Bytes stat;
  bool operator==(const Message&) const = default;
};

}  // namespace vardok
