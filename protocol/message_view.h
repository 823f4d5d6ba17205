// A message read in place: the fields of a Message, its strings and byte
// fields views into the bytes it was decoded from.  For a reader that
// answers a message and lets it go before the next one: decoding it takes
// no memory at all, so a peer that sends strings of every length makes
// the reader allocate and free nothing of a size it chose.  The bytes must
// outlive the view.
//
//   MessageView v;
//   if (decodeMessageView(bytes, bytes.size(), v)) use(v.uname);   // codec.h
//   MessageView w = viewOf(message);                                // views into `message`
#pragma once

#include "cxx20.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "message.h"

namespace vardok {

using ByteView = std::span<const std::uint8_t>;

// The names of a Twalk as they lie on the wire, each a 2-byte count and
// its bytes, read one at a time: sixteen views of them would take more
// room on the reader's stack than the rest of the record.
class WireNames {
 public:
  WireNames() = default;
  WireNames(ByteView bytes, std::size_t count) : bytes_(bytes), count_(count) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The name at `i` (below size()), found from the first: a walk has few.
  std::string_view operator[](std::size_t i) const;

 private:
  ByteView bytes_;
  std::size_t count_ = 0;
};

// The qids of an Rwalk as they lie on the wire, 13 bytes each, read one at
// a time, as the names of a walk.
class WireQids {
 public:
  static constexpr std::size_t qidBytes = 13;
  WireQids() = default;
  explicit WireQids(ByteView bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size() / qidBytes; }
  bool empty() const { return bytes_.empty(); }
  Qid operator[](std::size_t i) const;
  ByteView bytes() const { return bytes_; }

 private:
  ByteView bytes_;
};

// The fields of Message, in its order and with its names.
struct MessageView {
  std::uint8_t type = 0;
  std::uint32_t fid = 0;
  std::uint16_t tag = 0;
  std::uint32_t msize = 0;
  std::string_view version;
  std::uint16_t oldtag = 0;
  std::string_view ename;
  Qid qid;
  std::uint32_t iounit = 0;
  Qid aqid;
  std::uint32_t afid = 0;
  std::string_view uname;
  std::string_view aname;
  FileMode perm;
  std::string_view name;
  std::uint8_t mode = 0;
  std::uint32_t newfid = 0;
  WireNames wname;
  WireQids wqid;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  ByteView data;
  ByteView stat;

  // Empties every field in place.
  void clear();
};

// The fields of DirEntry, its strings views into the stat they came from.
struct DirEntryView {
  std::uint16_t type = 0;
  std::uint32_t dev = 0;
  Qid qid;
  FileMode mode;
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;
  std::uint64_t length = 0;
  std::string_view name;
  std::string_view uid;
  std::string_view gid;
  std::string_view muid;
};

// A view of every field of `m`, which must outlive it, but the names of a
// walk and its qids, which a view holds only as it read them from the
// wire: a view made so has none.
MessageView viewOf(const Message& m);

}  // namespace vardok
