// Bounds-checked little-endian reading and writing of 9P2000 fields.
//
// WireReader is the only code that touches input bytes: every read checks
// that the whole field lies inside [begin, end) and fails closed, leaving
// the position at the start of the field that did not fit (or just past a
// count that did not match).  Writing takes two passes over the same
// fields: WireSizer measures them and records the first encoding failure,
// then WireWriter fills the room measured.  All three expose the same
// field operations, so a message body is described once for every pass.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"
#include "protocol/message_view.h"
#include "protocol/short_copy.h"

namespace vardok::wire {
// The codec alone includes this header, and nothing of it is installed:
// with internal linkage, no out-of-line copy of its functions becomes a
// symbol of the library that no installed header declares.
namespace {

// type[1] vers[4] path[8]
inline constexpr std::size_t qidSize = 13;

// The little-endian integer of N's width at `p`: one load where the
// machine is little-endian itself.
template <class N>
N littleEndian(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    N v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    N v = 0;
    for (std::size_t i = 0; i < sizeof(N); ++i)
      v |= static_cast<N>(static_cast<N>(p[i]) << (8 * i));
    return v;
  }
}

// Stores the low `width` bytes of `v` at `p`, least significant first.
inline void storeLittleEndian(std::uint8_t* p, std::uint64_t v, std::size_t width) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, width);
  } else {
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

class WireReader {
 public:
  // Storage of more than `keep` bytes that a text or byte field held is
  // let go when the field is given a value of no more than that, as if it
  // had been emptied by clearMessage first (for a record reused from one
  // message to the next).
  explicit WireReader(std::span<const std::uint8_t> in, std::size_t keep = SIZE_MAX)
      : in_(in), keep_(keep) {}

  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

  void u8(std::uint8_t& v) { v = fixed<std::uint8_t>(); }
  void u16(std::uint16_t& v) { v = fixed<std::uint16_t>(); }
  void u32(std::uint32_t& v) { v = fixed<std::uint32_t>(); }
  void u64(std::uint64_t& v) { v = fixed<std::uint64_t>(); }
  void mode(FileMode& v) { u32(v.bits); }

  // A qid is one 13-byte field: a cut one leaves the position at its start.
  void qid(Qid& q) {
    if (failed_ || remaining() < qidSize) return fail();
    u8(q.type);
    u32(q.vers);
    u64(q.path);
  }

  void str(std::string& s) {
    std::uint16_t n = 0;
    u16(n);
    if (!take(n)) return;
    letGoAbove(s, n);
    s.assign(reinterpret_cast<const char*>(&in_[pos_ - n]), n);
  }
  // The same as a view into the input, for a MessageView.
  void str(std::string_view& s) {
    std::uint16_t n = 0;
    u16(n);
    if (!take(n)) return;
    s = std::string_view(reinterpret_cast<const char*>(&in_[pos_ - n]), n);
  }

  // A count of at most `max` elements followed by the elements, into a
  // std::vector.
  template <class List, class F>
  void list(List& v, std::size_t max, F&& element, std::string_view /*tooMany*/) {
    std::uint16_t n = 0;
    u16(n);
    if (failed_) return;
    if (n > max) return fail();
    v.resize(n);
    for (auto& e : v) {
      element(e);
      if (failed_) return;
    }
  }

  // The same for names kept as they lie on the wire.
  template <class F>
  void list(WireNames& v, std::size_t max, F&& /*element*/, std::string_view /*tooMany*/) {
    std::uint16_t n = 0;
    u16(n);
    if (failed_) return;
    if (n > max) return fail();
    const std::size_t start = pos_;
    for (std::uint16_t i = 0; i < n; ++i) {
      std::uint16_t length = 0;
      u16(length);
      if (!take(length)) return;
    }
    v = WireNames(in_.subspan(start, pos_ - start), n);
  }
  // The same for qids kept as they lie on the wire.
  template <class F>
  void list(WireQids& v, std::size_t max, F&& /*element*/, std::string_view /*tooMany*/) {
    std::uint16_t n = 0;
    u16(n);
    if (failed_) return;
    if (n > max) return fail();
    const std::size_t bytes = std::size_t{n} * qidSize;
    if (bytes > remaining()) {  // stands at the first qid that does not fit whole
      pos_ += remaining() / qidSize * qidSize;
      return fail();
    }
    v = WireQids(in_.subspan(pos_, bytes));
    pos_ += bytes;
  }

  // A count of `width` bytes that must equal the number of bytes after it;
  // those bytes become `out`.
  void tail(Bytes& out, std::size_t width, std::string_view /*tooLong*/) {
    const std::uint64_t n = width == 2 ? fixed<std::uint16_t>() : fixed<std::uint32_t>();
    if (failed_) return;
    if (n != remaining()) return fail();
    letGoAbove(out, n);
    out.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.end());
    pos_ = in_.size();
  }
  void tail(ByteView& out, std::size_t width, std::string_view /*tooLong*/) {
    const std::uint64_t n = width == 2 ? fixed<std::uint16_t>() : fixed<std::uint32_t>();
    if (failed_) return;
    if (n != remaining()) return fail();
    out = in_.subspan(pos_);
    pos_ = in_.size();
  }

  void fail() { failed_ = true; }

 private:
  // Reads a little-endian integer of N's width, or fails in place.
  template <class N>
  N fixed() {
    if (failed_ || sizeof(N) > remaining()) {
      failed_ = true;
      return 0;
    }
    const N v = littleEndian<N>(&in_[pos_]);
    pos_ += sizeof(N);
    return v;
  }

  template <class Field>
  void letGoAbove(Field& field, std::size_t n) {
    if (field.capacity() > keep_ && n <= keep_) [[unlikely]]
      Field().swap(field);
  }

  bool take(std::size_t n) {
    if (failed_) return false;
    if (n > remaining()) {
      failed_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t keep_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Measures what a WireWriter will write and finds the first encoding
// failure, so that the output grows once, to its final size, before a
// byte is written.
class WireSizer {
 public:
  bool failed() const { return !error_.empty(); }
  std::string_view error() const { return error_; }
  std::uint64_t size() const { return size_; }
  // The bytes of the tail (data or stat), which always ends a message.
  std::uint64_t tailBytes() const { return tail_; }

  void u8(const std::uint8_t&) { size_ += 1; }
  void u16(const std::uint16_t&) { size_ += 2; }
  void u32(const std::uint32_t&) { size_ += 4; }
  void u64(const std::uint64_t&) { size_ += 8; }
  void mode(const FileMode&) { size_ += 4; }
  void qid(const Qid&) { size_ += qidSize; }

  void str(const std::string& s) {
    if (s.size() > 0xFFFF) return fail("string too long");
    size_ += 2 + s.size();
  }

  template <class T, class F>
  void list(const std::vector<T>& v, std::size_t max, F&& element, std::string_view tooMany) {
    if (v.size() > max) return fail(tooMany);
    size_ += 2;
    for (const T& e : v) element(e);
  }

  void tail(const Bytes& bytes, std::size_t width, std::string_view tooLong) {
    std::uint64_t limit = width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (bytes.size() > limit) return fail(tooLong);
    size_ += width + bytes.size();
    tail_ = bytes.size();
  }

  void fail(std::string_view text) {
    if (error_.empty()) error_ = text;
  }

 private:
  std::uint64_t size_ = 0;
  std::uint64_t tail_ = 0;
  std::string_view error_;
};

// Writes fields into room that a WireSizer measured for the same fields,
// from `at` on: every check was made there, so nothing here can fail.  The
// room covers everything but the tail, whose bytes are appended to the
// buffer (reserved for them) instead of being zero-filled first and then
// copied over; or, with TailInRoom, the room covers the tail too, which
// is copied into it.
template <bool TailInRoom = false>
class WireWriter {
 public:
  WireWriter(Bytes& out, std::size_t at) : out_(out), at_(out.data() + at) {}

  void u8(const std::uint8_t& v) { fixed(v, 1); }
  void u16(const std::uint16_t& v) { fixed(v, 2); }
  void u32(const std::uint32_t& v) { fixed(v, 4); }
  void u64(const std::uint64_t& v) { fixed(v, 8); }
  void mode(const FileMode& v) { u32(v.bits); }

  void qid(const Qid& q) {
    u8(q.type);
    u32(q.vers);
    u64(q.path);
  }

  void str(const std::string& s) {
    fixed(s.size(), 2);
    copyShort(s.data(), s.size());
  }

  template <class T, class F>
  void list(const std::vector<T>& v, std::size_t /*max*/, F&& element,
            std::string_view /*tooMany*/) {
    fixed(v.size(), 2);
    for (const T& e : v) element(e);
  }

  void tail(const Bytes& bytes, std::size_t width, std::string_view /*tooLong*/) {
    fixed(bytes.size(), width);
    if constexpr (TailInRoom) {
      copyShort(bytes.data(), bytes.size());
      return;
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());  // in the reserved room: at_ stays valid
    at_ += bytes.size();
  }

 private:
  // Most texts of a message are short (a version, a name, an error text).
  void copyShort(const void* from, std::size_t n) {
    detail::copyShort(at_, from, n);
    at_ += n;
  }

  void fixed(std::uint64_t v, std::size_t width) {
    storeLittleEndian(at_, v, width);
    at_ += width;
  }

  Bytes& out_;
  std::uint8_t* at_;
};

}  // namespace
}  // namespace vardok::wire
