// The memory the server really holds, watched against the limit that
// binds it, as a backstop for what the reckoning of a connection's cost
// could miss.  While connections are served it reads the real usage (the
// cgroup's, or the process's resident memory) ten times a second, and a
// hundred times once it passes three quarters of the limit.  Near
// the limit it is short of memory: connections that start then wait
// before their first request, and the heap is trimmed; while usage does
// not fall, connections of the user that holds the most are ended, each
// told why by an Rerror "server short of memory, try again later", with
// at most one log line a minute.  Once usage is back below the mark, the
// waiting connections are served.  So an unknown peer shape costs its own
// user service, never the process.
//
//   MemoryWatch watch(gauge, trimHeap);          // none: nothing is watched
//   MemoryWatch::Entry entry(watch, user, fd);   // for each connection served
//   if (!entry.waitTurn()) { tell(fd); return; } // ended while it waited
//   serve(fd);                                   // a shutdown wakes it when it is ended
//   if (entry.ended()) tell(fd);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/once_a_minute.h"
#include "server/peer_user.h"

namespace vardok {

inline constexpr const char* shortOfMemoryText = "server short of memory, try again later";

// Where the real usage is read, and the limit it is held to.
struct MemoryGauge {
  std::size_t limit = 0;
  // The bytes in use now; none when they cannot be read.
  std::function<std::optional<std::size_t>()> usage;
  std::string what;  // "cgroup" or "resident memory", for the log
};

// The gauge of the memory cgroup whose limit binds this process, read
// under `root` (/sys/fs/cgroup) from `cgroupFile` (/proc/self/cgroup): the
// smallest limit on the way up, and that cgroup's usage less its inactive
// file pages, which the kernel reclaims before it runs short.  Without a
// cgroup limit, the process's resident memory against `reckoned`, what
// the budget and the cap together allow; none where neither binds.
std::optional<MemoryGauge> memoryGauge(std::string_view cgroupFile, const std::string& root,
                                       std::optional<std::size_t> reckoned);

// What the budget and the cap allow together, the process's own room
// beside them: the limit the resident memory is held to where no cgroup
// sets one; none when either is unbounded.
std::optional<std::size_t> reckonedMemory(std::size_t budget, std::size_t cap);

class MemoryWatch {
 public:
  struct Marks {
    // Short of memory from this share of the limit on, until usage falls
    // below the second.
    double shortFrom = 15.0 / 16;
    double backBelow = 7.0 / 8;
    // Looked at every `interval`, and every `nearInterval` from this share
    // on, so that a fast rise is caught before it reaches the limit.
    double nearFrom = 3.0 / 4;
    std::chrono::milliseconds interval{100};
    std::chrono::milliseconds nearInterval{10};
  };

  // Without a gauge nothing is watched and no thread runs.  `trim` hands
  // the heap's free pages back to the system.
  MemoryWatch(std::optional<MemoryGauge> gauge, std::function<void()> trim, Marks marks);
  explicit MemoryWatch(std::optional<MemoryGauge> gauge = std::nullopt,
                       std::function<void()> trim = {})
      : MemoryWatch(std::move(gauge), std::move(trim), Marks{}) {}
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;
  ~MemoryWatch();

  // One served connection, of `user`, on the descriptor `fd`, which stays
  // open while this lives.  Fixed in place: it links itself into the
  // watch's list.
  class Entry {
   public:
    Entry(MemoryWatch& watch, const PeerUser* user, int fd);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    // Waits while the server is short of memory; false when the entry was
    // ended meanwhile.
    bool waitTurn();
    // Whether the watch ended it.
    bool ended() const;

   private:
    friend class MemoryWatch;
    MemoryWatch& watch_;
    const PeerUser* user_;
    int fd_;
    // Set under watch_.mu_, read without it by the entry's own thread.
    std::atomic<bool> ended_{false};
    bool waiting_ = false;   // under watch_.mu_: in waitTurn, it holds nothing yet
    bool severed_ = false;   // under watch_.mu_: both directions shut down
    Entry* prev_ = nullptr;  // in its list, under the list's lock
    Entry* next_ = nullptr;
  };

  // One look at the usage, as the watch's thread takes it at its pace;
  // for tests, which drive a watch without a thread (interval 0).
  void look();

  bool watching() const { return gauge_.has_value(); }
  bool isShort() const;
  std::size_t entries() const { return entries_.load(std::memory_order_relaxed); }
  // Of them, those waiting for their turn.
  std::size_t waiting();
  // Connections ended in all.
  std::size_t ended() const;

 private:
  void run();
  // Ends connections of the user with the most; returns how many and its uid.
  std::pair<std::size_t, uid_t> shedLocked();
  void logShed(std::size_t usage, std::size_t count, uid_t uid);

  const std::optional<MemoryGauge> gauge_;
  const std::function<void()> trim_;
  const Marks marks_;

  // The entries, in lists of their own each under a lock of its own, so
  // that connections that come and go at once seldom wait for each other.
  // The watch takes mu_ and then every list's lock to look at them.
  struct List {
    std::mutex mu;
    Entry* first = nullptr;
  };
  static constexpr std::size_t lists = 16;
  List& listOf(int fd) { return lists_[static_cast<std::size_t>(fd) % lists]; }
  template <class F>
  void forEachEntry(F&& f);  // under mu_
  std::array<List, lists> lists_;
  std::atomic<std::size_t> entries_{0};

  mutable std::mutex mu_;  // guards all that follows
  std::condition_variable changed_;
  // Set under mu_; read without it where a connection starts, so that
  // connections cost the lock only to come and go while memory is plenty.
  std::atomic<bool> short_{false};
  bool stopping_ = false;
  std::optional<std::size_t> lastUsage_;
  bool near_ = false;
  std::size_t ended_ = 0;
  OnceAMinute loggedShed_;  // the line of connections ended
  std::thread thread_;
};

}  // namespace vardok
