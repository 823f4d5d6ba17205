// Custody of secrets in memory: a process that no other process of its
// user can trace, read or dump; buffers wiped when a secret leaves them;
// and locked pages, kept out of swap and of core dumps, for the secret that
// a program keeps for long.
//
//   if (Status st = makeUndumpable(); !st) ...   // first thing in main
//   WipeOnExit guard(buffer);                    // wiped on every way out
//   LockedBytes kept = LockedBytes::copyOf(bytes);
//   if (kept.lockError() != 0) ...               // not locked: may reach swap
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "protocol/result.h"

namespace vardok {

// Makes the process undumpable: no other process without CAP_SYS_PTRACE,
// of the same user included, may trace it or open its memory, and a crash
// writes no core file.  Fails with "prctl PR_SET_DUMPABLE: <reason>".
Status makeUndumpable();

// Overwrites every byte that the buffer's storage holds, its spare room
// included (an earlier, longer content may linger there), in a way the
// compiler may not drop, and leaves it empty.  Its storage stays.
void wipe(Bytes& b) noexcept;
void wipe(std::string& s) noexcept;

// Wipes a buffer when the scope ends, on every way out of it.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& b) : b_(b) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(b_); }

 private:
  Buffer& b_;
};

// A fixed string of bytes on pages of its own: left out of core dumps
// (MADV_DONTDUMP), locked against swap (mlock) where RLIMIT_MEMLOCK allows,
// and wiped before they are given back.  Making one costs system calls,
// but for a few single pages that are kept, wiped, for the next one (a
// token replaced again and again), locked or not as they were; reading
// one costs none.  An empty one holds no pages.
class LockedBytes {
 public:
  LockedBytes() = default;
  LockedBytes(LockedBytes&& o) noexcept { swap(o); }
  LockedBytes& operator=(LockedBytes&& o) noexcept {
    LockedBytes(std::move(o)).swap(*this);
    return *this;
  }
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  ~LockedBytes();

  // A copy of `bytes`.  Throws std::bad_alloc when no pages can be had; a
  // lock that is refused leaves the copy unlocked (see lockError).
  static LockedBytes copyOf(std::span<const std::uint8_t> bytes);
  static LockedBytes copyOf(std::string_view text);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // 0 when the pages are locked (or there are none), else mlock's errno.
  int lockError() const { return lockError_; }

  void swap(LockedBytes& o) noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // whole pages
  int lockError_ = 0;
};

}  // namespace vardok
