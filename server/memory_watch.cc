#include "server/memory_watch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/decimal.h"
#include "platform/log.h"
#include "server/cgroups.h"
#include "server/limits.h"

namespace vardok {
namespace {

// The start of a small file (a cgroup's or /proc's) in `buf`, read with
// no allocation: the watch reads it when memory is short.
std::string_view readSmall(const std::string& path, char* buf, std::size_t room) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t have = 0;
  while (have < room) {
    const ssize_t n = ::read(fd, buf + have, room - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  (void)::close(fd);
  return {buf, have};
}

// The number on the first line of `text`.
std::optional<std::size_t> firstNumber(std::string_view text) {
  const std::optional<LeadingDecimal> n = leadingDecimal(text);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(n->value);
}

// The value of the line "<key> <number>" of a memory.stat text; 0 if none.
std::size_t statField(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
      return firstNumber(line.substr(key.size() + 1)).value_or(0);
    at = end + 1;
  }
  return 0;
}

// Usage less inactive file pages: the working set, what the kernel cannot
// take back without running short.  The files' paths are made once, so
// that a look allocates nothing.
struct CgroupUsage {
  CgroupUsage(const std::string& dir, bool unified)
      : usageFile(dir + (unified ? "/memory.current" : "/memory.usage_in_bytes")),
        statFile(dir + "/memory.stat"),
        inactiveKey(unified ? "inactive_file" : "total_inactive_file") {}
  std::optional<std::size_t> operator()() const {
    char buf[8192];
    const std::optional<std::size_t> usage = firstNumber(readSmall(usageFile, buf, sizeof buf));
    if (!usage) return std::nullopt;
    const std::size_t inactive = statField(readSmall(statFile, buf, sizeof buf), inactiveKey);
    return *usage > inactive ? *usage - inactive : 0;
  }
  std::string usageFile;
  std::string statFile;
  std::string_view inactiveKey;
};

std::optional<std::size_t> residentBytes() {
  char buf[256];
  const std::string_view statm = readSmall("/proc/self/statm", buf, sizeof buf);
  const std::size_t blank = statm.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<std::size_t> pages = firstNumber(statm.substr(blank + 1));
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!pages || pageSize <= 0) return std::nullopt;
  return *pages * static_cast<std::size_t>(pageSize);
}

std::string mib(std::size_t bytes) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

std::optional<MemoryGauge> memoryGauge(std::string_view cgroupFile, const std::string& root,
                                       std::optional<std::size_t> reckoned) {
  const std::optional<CgroupMemoryBinding> binding = cgroupMemoryBinding(cgroupFile, root);
  if (binding) {
    return MemoryGauge{binding->limit, CgroupUsage(binding->dir, binding->unified), "cgroup"};
  }
  if (!reckoned) return std::nullopt;
  return MemoryGauge{*reckoned, residentBytes, "resident memory"};
}

std::optional<std::size_t> reckonedMemory(std::size_t budget, std::size_t cap) {
  // The program, the C library, the console and the allocator's own.
  constexpr std::size_t ownRoom = std::size_t{32} << 20;
  if (cap > (std::numeric_limits<std::size_t>::max() - ownRoom) / connectionCostBytes)
    return std::nullopt;
  const std::size_t connections = cap * connectionCostBytes + ownRoom;
  if (budget > std::numeric_limits<std::size_t>::max() - connections) return std::nullopt;
  return budget + connections;
}

MemoryWatch::MemoryWatch(std::optional<MemoryGauge> gauge, std::function<void()> trim, Marks marks)
    : gauge_(std::move(gauge)), trim_(std::move(trim)), marks_(marks) {
  if (gauge_ && marks_.interval.count() > 0) thread_ = std::thread([this] { run(); });
}

MemoryWatch::~MemoryWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

MemoryWatch::Entry::Entry(MemoryWatch& watch, const PeerUser* user, int fd)
    : watch_(watch), user_(user), fd_(fd) {
  if (!watch_.watching()) return;
  {
    List& list = watch_.listOf(fd_);
    std::lock_guard<std::mutex> lock(list.mu);
    next_ = list.first;
    if (next_ != nullptr) next_->prev_ = this;
    list.first = this;
  }
  if (watch_.entries_.fetch_add(1, std::memory_order_relaxed) == 0) {
    // The watch, idle while nothing was served, looks again.
    { std::lock_guard<std::mutex> lock(watch_.mu_); }
    watch_.changed_.notify_all();
  }
}

MemoryWatch::Entry::~Entry() {
  if (!watch_.watching()) return;
  List& list = watch_.listOf(fd_);
  std::lock_guard<std::mutex> lock(list.mu);
  (prev_ != nullptr ? prev_->next_ : list.first) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  watch_.entries_.fetch_sub(1, std::memory_order_relaxed);
}

template <class F>
void MemoryWatch::forEachEntry(F&& f) {
  for (List& list : lists_) {
    std::lock_guard<std::mutex> lock(list.mu);
    for (Entry* e = list.first; e != nullptr; e = e->next_) f(*e);
  }
}

bool MemoryWatch::Entry::waitTurn() {
  if (!watch_.watching()) return true;
  if (!watch_.short_.load(std::memory_order_acquire)) return !ended();
  std::unique_lock<std::mutex> lock(watch_.mu_);
  waiting_ = true;
  watch_.changed_.wait(lock, [this] { return !watch_.short_ || ended_ || watch_.stopping_; });
  waiting_ = false;
  return !ended_;
}

bool MemoryWatch::Entry::ended() const { return ended_.load(std::memory_order_acquire); }

bool MemoryWatch::isShort() const { return short_.load(std::memory_order_acquire); }

std::size_t MemoryWatch::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  forEachEntry([&n](const Entry& e) { n += e.waiting_ ? 1 : 0; });
  return n;
}

std::size_t MemoryWatch::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

void MemoryWatch::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // An idle server does not wake: the first connection wakes the watch.
      changed_.wait(lock, [this] { return stopping_ || entries_.load() != 0; });
      const auto pace = near_ ? marks_.nearInterval : marks_.interval;
      if (changed_.wait_for(lock, pace, [this] { return stopping_; })) return;
    }
    // What a look allocates (a file's path, the users counted, a line)
    // may fail while memory is short: that look is skipped, and the
    // thread lives on for the next.
    try {
      look();
    } catch (const std::bad_alloc&) {
    }
  }
}

void MemoryWatch::look() {
  if (!gauge_) return;
  const std::optional<std::size_t> usage = gauge_->usage();
  if (!usage) return;
  const auto mark = [this](double share) {
    return static_cast<std::size_t>(static_cast<double>(gauge_->limit) * share);
  };
  bool trim = false;
  bool tell = false;
  std::pair<std::size_t, uid_t> shed{0, 0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!short_ && *usage >= mark(marks_.shortFrom)) {
      // New connections wait from now on, and the heap goes back first.
      short_ = true;
      trim = true;
    } else if (short_ && *usage < mark(marks_.backBelow)) {
      short_ = false;
      changed_.notify_all();
    } else if (short_ && lastUsage_ && *usage >= *lastUsage_) {
      // Trimmed, and still not falling.
      shed = shedLocked();
      trim = true;
      tell = shed.first != 0 && loggedShed_.due(OnceAMinute::Clock::now());
    }
    lastUsage_ = usage;
    near_ = *usage >= mark(marks_.nearFrom);
  }
  if (tell) logShed(*usage, shed.first, shed.second);
  if (trim && trim_) trim_();
}

// Connections ended earlier that are still here wait in a write to a peer
// that does not read: both directions are shut down, which fails the
// write, and nothing more is ended until they have gone.  Otherwise a
// quarter of the connections of the user with the most (at least one) are
// ended, those that are served first (one that waits for its turn holds
// nothing yet): their reads see the end of the stream, and those that
// wait go at once.
std::pair<std::size_t, uid_t> MemoryWatch::shedLocked() {
  bool lingering = false;
  std::vector<std::pair<const PeerUser*, std::size_t>> held;
  forEachEntry([&lingering, &held](Entry& e) {
    if (e.ended_.load(std::memory_order_relaxed)) {
      lingering = true;
      if (!e.severed_) {
        (void)::shutdown(e.fd_, SHUT_RDWR);
        e.severed_ = true;
      }
      return;
    }
    auto it =
        std::find_if(held.begin(), held.end(), [&e](const auto& h) { return h.first == e.user_; });
    if (it == held.end()) {
      held.emplace_back(e.user_, 1);
    } else {
      ++it->second;
    }
  });
  if (lingering || held.empty()) return {0, 0};
  const auto most = std::max_element(
      held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const PeerUser* user = most->first;
  const std::size_t toEnd = std::max<std::size_t>(1, most->second / 4);
  std::size_t count = 0;
  for (const bool waiting : {false, true}) {
    forEachEntry([&](Entry& e) {
      if (count == toEnd || e.user_ != user || e.waiting_ != waiting ||
          e.ended_.load(std::memory_order_relaxed))
        return;
      e.ended_.store(true, std::memory_order_release);
      (void)::shutdown(e.fd_, SHUT_RD);
      ++count;
    });
  }
  ended_ += count;
  changed_.notify_all();
  return {count, user != nullptr ? user->pace.uid() : uid_t(-1)};
}

void MemoryWatch::logShed(std::size_t usage, std::size_t count, uid_t uid) {
  logAt(LogPriority::refusal, "server short of memory: " + mib(usage) + " of " +
                                  mib(gauge_->limit) + " in use (" + gauge_->what + "); ending " +
                                  std::to_string(count) + " connections of uid " +
                                  std::to_string(uid));
}

}  // namespace vardok
