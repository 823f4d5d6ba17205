#include "platform/secret.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  (void)::munmap(data_, mapped_);  // fails only for a bad range; unlocks too
}

LockedBytes LockedBytes::copyOf(std::span<const std::uint8_t> bytes) {
  LockedBytes out;
  if (bytes.empty()) return out;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (bytes.size() + page - 1) / page * page;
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
