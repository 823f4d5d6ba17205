#include "platform/secret.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace vardok {
namespace {

// Growing a buffer to its capacity writes zeros into its spare room, and
// never moves it; explicit_bzero then covers every byte it owns.
template <class Buffer>
void wipeWhole(Buffer& b) noexcept {
  b.resize(b.capacity());
  if (!b.empty()) ::explicit_bzero(b.data(), b.size());
  b.clear();
}

std::size_t pageSize() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Single pages let go of, wiped, kept for the next copy: a secret or
// token that is replaced again and again (an empty first write makes a
// new token each time) costs no system call after the first, and no more
// than these few pages stay held.  A page whose lock was refused is kept
// too, and says so: a slot holds the address mlock's errno bytes into its
// page (a page starts at a multiple of its size, and an errno is smaller
// than a page), so that the copy made on it knows it is not locked.
std::array<std::atomic<std::uint8_t*>, 4> sparePages{};

struct SparePage {
  std::uint8_t* page;
  int lockError;
};

SparePage takeSparePage() noexcept {
  for (auto& slot : sparePages) {
    if (std::uint8_t* kept = slot.exchange(nullptr, std::memory_order_acquire)) {
      const auto into = reinterpret_cast<std::uintptr_t>(kept) & (pageSize() - 1);
      return {kept - into, static_cast<int>(into)};
    }
  }
  return {nullptr, 0};
}

bool keepSparePage(std::uint8_t* page, int lockError) noexcept {
  if (lockError < 0 || static_cast<std::size_t>(lockError) >= pageSize()) return false;
  std::uint8_t* const kept = page + lockError;
  for (auto& slot : sparePages) {
    std::uint8_t* none = nullptr;
    if (slot.compare_exchange_strong(none, kept, std::memory_order_release)) return true;
  }
  return false;
}

}  // namespace

Status makeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Error::system("prctl PR_SET_DUMPABLE", errno);
  return {};
}

void wipe(Bytes& b) noexcept { wipeWhole(b); }
void wipe(std::string& s) noexcept { wipeWhole(s); }

LockedBytes::~LockedBytes() {
  if (data_ == nullptr) return;
  ::explicit_bzero(data_, size_);
  if (mapped_ == pageSize() && keepSparePage(data_, lockError_)) return;
  (void)::munmap(data_, mapped_);  // fails only for a bad range; unlocks too
}

LockedBytes LockedBytes::copyOf(std::span<const std::uint8_t> bytes) {
  LockedBytes out;
  if (bytes.empty()) return out;
  const std::size_t page = pageSize();
  const std::size_t mapped = (bytes.size() + page - 1) / page * page;
  if (mapped == page) {
    if (const SparePage spare = takeSparePage(); spare.page != nullptr) {  // left out of dumps
      out.data_ = spare.page;
      out.mapped_ = page;
      out.lockError_ = spare.lockError;
      std::copy(bytes.begin(), bytes.end(), out.data_);
      out.size_ = bytes.size();
      return out;
    }
  }
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  out.data_ = static_cast<std::uint8_t*>(p);
  out.mapped_ = mapped;
  // Both before the first byte is copied: the pages are never dumped, and
  // once locked they are never swapped.  A kernel without MADV_DONTDUMP
  // (EINVAL) still has the process undumpable as its first defence.
  (void)::madvise(p, mapped, MADV_DONTDUMP);
  // Called directly: the sanitizer runtimes replace mlock(3) by one that
  // locks nothing and reports success.
  if (::syscall(SYS_mlock, p, mapped) != 0) out.lockError_ = errno;
  std::copy(bytes.begin(), bytes.end(), out.data_);
  out.size_ = bytes.size();
  return out;
}

LockedBytes LockedBytes::copyOf(std::string_view text) {
  return copyOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void LockedBytes::swap(LockedBytes& o) noexcept {
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  std::swap(mapped_, o.mapped_);
  std::swap(lockError_, o.lockError_);
}

}  // namespace vardok
