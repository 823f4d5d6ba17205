// The accept path in process: admission (the cap, the room reserved for
// an accept, the connections held, the users' shares) and the acceptor's
// worker threads, their bounds and the hand-off, over a listener of the
// test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "server/accept_pause.h"
#include "server/acceptor.h"
#include "server/admission.h"
#include "server/listener.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

// Room reserved and admitted at once, as an accept would.
std::optional<Admission::Slot> admitNow(Admission& admission, uid_t uid) {
  std::optional<Admission::Room> room = admission.reserveFor(std::chrono::milliseconds(0));
  if (!room) return std::nullopt;
  return admission.admit(std::move(*room), uid);
}

// `n` more slots of `uid`, admitted at once into `into`.
void admitInto(std::vector<Admission::Slot>& into, Admission& admission, uid_t uid, int n) {
  into.reserve(into.size() + static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::optional<Admission::Slot> s = admitNow(admission, uid);
    ASSERT_TRUE(s) << "slot " << i << " of " << n;
    into.push_back(std::move(*s));
  }
}

// Waits for `done` to hold, looking again each millisecond; false after a
// minute, for a fault that never lets it hold.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- Admission ------------------------------------------------------------

// Room is reserved while held + reserved stay below the cap; a room that is
// dropped unused goes back, one that is admitted becomes the slot's, and a
// refusal past the share gives it back too.
TEST(Admission, ReservesAdmitsRefusesAndGivesBack) {
  test::CaptureStderr log;
  Admission admission(4);
  std::optional<Admission::Room> rooms[4];
  for (auto& r : rooms) {
    r = admission.tryReserve();
    ASSERT_TRUE(r);
  }
  EXPECT_FALSE(admission.tryReserve()) << "held + reserved at the cap";
  EXPECT_EQ(admission.reserved(), 4u);
  rooms[3].reset();
  EXPECT_EQ(admission.reserved(), 3u) << "an unused room goes back";
  std::optional<Admission::Slot> first = admission.admit(std::move(*rooms[0]), 1000);
  std::optional<Admission::Slot> second = admission.admit(std::move(*rooms[1]), 1000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(admission.held(), 2u);
  EXPECT_EQ(admission.reserved(), 1u) << "admitted rooms become the slots'";
  EXPECT_FALSE(admission.admit(std::move(*rooms[2]), 1000)) << "2 held, 2 of 4 free";
  EXPECT_EQ(admission.reserved(), 0u) << "the refused room is given back";
  EXPECT_EQ(admission.held(), 2u);
  // A slot gives its share back before its room.
  first->leaveShare();
  EXPECT_EQ(admission.held(), 2u);
  EXPECT_TRUE(admitNow(admission, 1000)) << "its share is back (1 held of 2 free)";
  first->reset();
  EXPECT_EQ(admission.held(), 1u);
  EXPECT_EQ(test::countOf(log.text(), "uid 1000: share of 2 connections reached"), 1);
}

// reserve() waits for room: for a slot to go, and for a cap to come back.
// The slot goes once the waiter is asleep in the wait, where nothing but
// the slot's end wakes it.
TEST(Admission, ReserveWaitsForRoom) {
  // Left behind, with its waiter, should the wait never end.
  auto* admission = new Admission(1);
  std::optional<Admission::Slot> held = admitNow(*admission, 0);
  ASSERT_TRUE(held);
  std::atomic<pid_t> tid{0};
  std::promise<void> reserved;
  std::thread waiter([&tid, &reserved, admission] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Admission::Room room = admission->reserve();
    reserved.set_value();
  });
  std::future<void> got = reserved.get_future();
  while (tid == 0) std::this_thread::yield();
  const std::string syscall = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (long at = -1; at != SYS_futex;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream f(syscall);
    if (!(f >> at)) at = -1;
  }
  held->reset();
  if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    waiter.detach();
    FAIL() << "the wait for room did not end when a slot went";
  }
  waiter.join();
  EXPECT_EQ(admission->reserved(), 0u) << "the room went with the waiter's scope";
  held.reset();
  delete admission;
}

// A thread that could not start lowers the cap to what is taken (held and
// reserved, at least one), and the shares follow it.
TEST(Admission, TheCapComesDownToWhatIsTaken) {
  test::CaptureStderr log;  // the share's line
  Admission admission(100);
  std::vector<Admission::Slot> held;
  held.reserve(10);
  for (int i = 0; i < 10; ++i) held.push_back(std::move(*admitNow(admission, 0)));
  std::optional<Admission::Room> accepting = admission.tryReserve();
  EXPECT_FALSE(admission.lowered());
  EXPECT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(11));
  EXPECT_TRUE(admission.lowered());
  EXPECT_EQ(admission.cap(), 11u);
  EXPECT_EQ(admission.lowerToTaken(), std::nullopt) << "not lowered twice";
  EXPECT_FALSE(admission.tryReserve());
  EXPECT_FALSE(admission.reserveFor(std::chrono::milliseconds(1))) << "11 taken of 11";
  ASSERT_TRUE(admission.admit(std::move(*accepting), 0)) << "a room reserved before still counts";
  held.resize(7);
  std::vector<Admission::Slot> user;
  while (std::optional<Admission::Slot> s = admitNow(admission, 1000))
    user.push_back(std::move(*s));
  EXPECT_EQ(user.size(), 2u) << "half of the 4 left free";
  held.clear();
  user.clear();
  EXPECT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(1)) << "at least one stays";
}

// Each time a thread starts while the cap is down it comes back as far as
// the tasks to use leave room for (less the spare ones), at least one
// more than is held, never past the ceiling and never below what it is;
// it stays lowered, and tried again, until it is back at the ceiling.  An
// accept that waits for room is woken.
TEST(Admission, ALoweredCapComesBackInStepsToTheCeiling) {
  Admission admission(100, "memory");
  EXPECT_EQ(admission.comeBack(std::nullopt), std::nullopt) << "never lowered";
  std::vector<Admission::Slot> held;
  held.reserve(11);
  for (int i = 0; i < 11; ++i) held.push_back(std::move(*admitNow(admission, 0)));
  ASSERT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(11));
  std::future<void> woken = std::async(std::launch::async, [&] { (void)admission.reserve(); });
  constexpr std::size_t spare = spareThreads;
  struct Step {
    std::optional<std::size_t> tasks;
    std::optional<std::size_t> back;  // the cap it rose to, if it rose
    bool lowered;                     // after the step
    const char* what;
  };
  const Step steps[] = {
      {std::size_t{0}, 12, true, "a thread started: room for one more than is held"},
      {spare + 5, std::nullopt, true, "never below what it is"},
      {spare + 40, 40, true, "a few tasks freed: part of the way"},
      {spare + 40, std::nullopt, true, "nothing more freed: as it was"},
      {spare + 500, 100, false, "all freed: at most the ceiling"},
      {spare + 500, std::nullopt, false, "back once"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(admission.comeBack(step.tasks), step.back) << step.what;
    EXPECT_EQ(admission.lowered(), step.lowered) << step.what;
  }
  woken.wait();
  EXPECT_EQ(admission.cap(), 100u);
  ASSERT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(11));
  EXPECT_EQ(admission.comeBack(std::nullopt), std::optional<std::size_t>(100))
      << "tasks that cannot be read bound nothing";
  EXPECT_EQ(admission.ceiling().connections, 100u);
  EXPECT_EQ(admission.ceiling().limit, "memory");
}

// While the cap is down for want of tasks, a user that the ceiling's cap
// would have admitted is refused by the shortage, not by its share, and
// with no share line; one past the ceiling's share is refused by its share.
TEST(Admission, AShortageRefusesAsAShortage) {
  test::CaptureStderr log;
  Admission admission(10);
  constexpr uid_t user = 46001;
  std::vector<Admission::Slot> held;
  admitInto(held, admission, user, 5);
  ASSERT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(5));
  held.pop_back();  // room for one under the lowered cap: 4 held of 5
  EXPECT_FALSE(admission.tryReserve()) << "a worker's room while the loop alone accepts";
  struct Case {
    std::size_t holds;  // of `user`, before it asks
    std::optional<Admission::Refusal> why;
  };
  for (const Case& c : {Case{4, Admission::Refusal::shortage}, Case{0, std::nullopt}}) {
    while (held.size() > c.holds) held.pop_back();
    Admission::Refusal why = Admission::Refusal::share;
    std::optional<Admission::Room> room = admission.reserveFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(room);
    std::optional<Admission::Slot> slot = admission.admit(std::move(*room), user, &why);
    EXPECT_EQ(slot.has_value(), !c.why.has_value()) << c.holds;
    if (c.why) {
      EXPECT_EQ(why, *c.why) << c.holds;
    }
  }
  EXPECT_EQ(test::countOf(log.text(), "share of"), 0) << log.text();
  // Past the share that the ceiling's cap leaves, the share refuses it:
  // the user holds 5, root 2, of a ceiling of 10.
  Admission whole(10);
  std::vector<Admission::Slot> others;
  admitInto(others, whole, user, 5);
  admitInto(others, whole, 0, 3);
  ASSERT_EQ(whole.lowerToTaken(), std::optional<std::size_t>(8));
  others.pop_back();
  Admission::Refusal why = Admission::Refusal::shortage;
  std::optional<Admission::Room> room = whole.reserveFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(room);
  EXPECT_FALSE(whole.admit(std::move(*room), user, &why));
  EXPECT_EQ(why, Admission::Refusal::share) << "5 of the 3 that the ceiling leaves free";
}

// A ceiling that tasks bound at start, below what the other limits allow,
// is read again while the cap binds, at most once a second, and rises as
// far as the tasks now free allow, up to the other limits; it never comes
// down there, and a ceiling bound by the other limits is never read.
TEST(Admission, ACeilingBoundByTasksRisesAsTheyAreFreed) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  Admission admission(ConnectionCap{4, "tasks"}, ConnectionCap{20, "descriptors"});
  EXPECT_TRUE(admission.ceilingMayRise());
  std::vector<Admission::Slot> held;
  admitInto(held, admission, 0, 3);
  EXPECT_FALSE(admission.ceilingDue(t0)) << "3 of 4: the cap does not bind";
  admitInto(held, admission, 0, 1);
  EXPECT_TRUE(admission.ceilingDue(t0)) << "4 of 4";
  EXPECT_FALSE(admission.ceilingDue(t0 + std::chrono::milliseconds(999))) << "once a second";
  EXPECT_EQ(admission.rereadCeiling(spareThreads + 2), std::nullopt) << "never down";
  EXPECT_EQ(admission.cap(), 4u);
  EXPECT_TRUE(admission.ceilingDue(t0 + seconds(1)));
  const std::optional<ConnectionCap> risen = admission.rereadCeiling(spareThreads + 12);
  ASSERT_TRUE(risen);
  EXPECT_EQ(risen->connections, 12u);
  EXPECT_EQ(risen->limit, "tasks");
  EXPECT_EQ(admission.cap(), 12u);
  EXPECT_TRUE(admission.tryReserve()) << "room at once";
  const std::optional<ConnectionCap> all = admission.rereadCeiling(std::size_t{1} << 20);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->connections, 20u);
  EXPECT_EQ(all->limit, "descriptors");
  EXPECT_FALSE(admission.ceilingMayRise());
  while (std::optional<Admission::Slot> s = admitNow(admission, 0)) held.push_back(std::move(*s));
  EXPECT_FALSE(admission.ceilingDue(t0 + seconds(10))) << "the other limits bind: nothing to read";
  // Lowered, the cap rises with the ceiling only as threads start again.
  Admission lowered(ConnectionCap{4, "tasks"}, ConnectionCap{20, "descriptors"});
  std::vector<Admission::Slot> two;
  admitInto(two, lowered, 0, 2);
  ASSERT_EQ(lowered.lowerToTaken(), std::optional<std::size_t>(2));
  EXPECT_FALSE(lowered.ceilingDue(t0)) << "the shortage's own tries bring it back";
  ASSERT_TRUE(lowered.rereadCeiling(spareThreads + 10));
  EXPECT_EQ(lowered.cap(), 2u);
  EXPECT_EQ(lowered.comeBack(spareThreads + 10), std::optional<std::size_t>(10));
  EXPECT_FALSE(lowered.lowered());
}

// A user other than root is admitted while it holds fewer connections
// than the cap has free: the first reaches half of the cap, the second a
// quarter, and a third still finds room; root is bounded by the cap alone.
TEST(Admission, EachUserLeavesRoomForTheNext) {
  Admission admission(16);
  test::CaptureStderr log;
  std::vector<Admission::Slot> held;
  auto fill = [&](uid_t uid) {
    int admitted = 0;
    while (std::optional<Admission::Slot> s = admitNow(admission, uid)) {
      held.push_back(std::move(*s));
      ++admitted;
    }
    return admitted;
  };
  EXPECT_EQ(fill(1000), 8);
  EXPECT_EQ(fill(1001), 4);
  EXPECT_EQ(fill(1002), 2);
  EXPECT_EQ(fill(1003), 1);
  EXPECT_EQ(admission.held(), 15u);
  std::optional<Admission::Slot> root = admitNow(admission, 0);
  ASSERT_TRUE(root);
  held.push_back(std::move(*root));
  EXPECT_EQ(admission.held(), 16u);
  EXPECT_FALSE(admission.tryReserve()) << "nothing free";
  // A closed connection gives its share back at once.
  held.front().reset();
  EXPECT_FALSE(admitNow(admission, 1000)) << "it holds 7 of 1 free";
  EXPECT_TRUE(admitNow(admission, 1004));
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, "uid 1000: share of 8 connections reached, connection closed"), 1)
      << text;
  EXPECT_EQ(test::countOf(text, "uid 1001: share of 4 connections reached"), 1) << text;
}

// The table of users holds a record while its user holds something: the
// 65,536 uids of a subordinate range that come and go leave none behind;
// a visit holds one as a slot does; and a user whose wrong secrets are on
// their way to slowing it keeps its record, pace and all, after its last
// connection, so that leaving and coming back forgets nothing.
TEST(Admission, TheUsersTableGivesBackWhatNobodyHolds) {
  test::CaptureStderr log;
  Admission admission(4);
  for (uid_t uid = 420000; uid < 420000 + 65536; ++uid) {
    std::optional<Admission::Slot> slot = admitNow(admission, uid);
    ASSERT_TRUE(slot);
    ASSERT_EQ(admission.users(), 1u);
  }
  EXPECT_EQ(admission.users(), 0u);
  {
    Admission::Slot visit = admission.visit(1000);
    ASSERT_NE(visit.user(), nullptr);
    EXPECT_EQ(admission.users(), 1u);
    EXPECT_EQ(admission.held(), 0u) << "a visit takes no room";
  }
  EXPECT_EQ(admission.users(), 0u);
  {
    std::optional<Admission::Slot> slot = admitNow(admission, 1000);
    ASSERT_TRUE(slot);
    for (std::size_t i = 0; i + 1 < UserPace::wrongInAMinute; ++i)
      (void)slot->user()->pace.wrongSecret();
  }
  EXPECT_EQ(admission.users(), 1u) << "kept for its pace";
  std::optional<Admission::Slot> back = admitNow(admission, 1000);
  ASSERT_TRUE(back);
  (void)back->user()->pace.wrongSecret();
  EXPECT_TRUE(back->user()->pace.slowed()) << "its 32nd wrong secret, after it came back";
}

// After failures in a row the loop pauses 5 ms, then twice as long after
// each further one, and never longer than a second.
TEST(AcceptPause, DoublesFromFiveMillisecondsUpToASecond) {
  using std::chrono::milliseconds;
  const milliseconds want[] = {milliseconds(5),   milliseconds(10),  milliseconds(20),
                               milliseconds(40),  milliseconds(80),  milliseconds(160),
                               milliseconds(320), milliseconds(640), milliseconds(1000),
                               milliseconds(1000)};
  milliseconds pause{0};
  for (std::size_t failures = 0; failures < std::size(want); ++failures) {
    pause = nextAcceptPause(pause);
    EXPECT_EQ(pause.count(), want[failures].count()) << "after " << failures + 1 << " failures";
  }
}

// ---- The acceptor ---------------------------------------------------------

// A listener of the test's own, and a serving side that holds each
// connection until the test lets them go.
class AcceptSide {
 public:
  AcceptSide() {
    static std::atomic<unsigned> made{0};
    path_ = test::scratchDir() + "/acceptor-" + std::to_string(made++) + ".sock";
    Result<UniqueFd, std::string> l = listenUnix(path_);
    if (!l) ADD_FAILURE() << l.error();
    if (l) listener_ = std::move(l).value();
  }
  ~AcceptSide() { ::unlink(path_.c_str()); }
  AcceptSide(const AcceptSide&) = delete;
  AcceptSide& operator=(const AcceptSide&) = delete;

  UniqueFd connectClient() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path_.c_str(), path_.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      ADD_FAILURE() << "connect: " << errnoText(errno);
    return fd;
  }

  ServeConnection serving() {
    return [this](Accepted conn) {
      std::unique_lock<std::mutex> lock(mu_);
      ++serving_;
      servedBy_.push_back(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait(lock, [this] { return letGo_; });
      --serving_;
      ++served_;
      changed_.notify_all();
      conn.fd.reset();
    };
  }
  // Waits until `n` connections are being served at once, or have been.
  void awaitServing(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return serving_ + served_ >= n; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mu_);
    letGo_ = true;
    changed_.notify_all();
  }
  int served() {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }
  std::vector<std::thread::id> servedBy() {
    std::lock_guard<std::mutex> lock(mu_);
    return servedBy_;
  }
  // Ends the waits of workers in accept4 (EINVAL), so that the acceptor's
  // end does not wait out their timeout.
  void shutDownListener() { ::shutdown(listener_.get(), SHUT_RDWR); }

  int listener() const { return listener_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd listener_;
  std::mutex mu_;
  std::condition_variable changed_;
  int serving_ = 0;
  int served_ = 0;
  bool letGo_ = false;
  std::vector<std::thread::id> servedBy_;
};

// Workers that wait `wait` for their next connection, in accept4 if
// `listenerTimeout`, else for the loop's hand-off.
AcceptorBounds waitingBounds(bool listenerTimeout, std::chrono::milliseconds wait) {
  AcceptorBounds bounds;
  bounds.waitTime = wait;
  bounds.listenerTimeout = listenerTimeout;
  return bounds;
}

const char* waitingIn(bool listenerTimeout) {
  return listenerTimeout ? "waiting in accept4" : "waiting for a hand-off";
}

// A hundred connections served at once need a hundred workers; once they
// end, at most 64 of the workers stay to wait for a next one, in accept4
// where the listener's wait is bounded, else for the loop's hand-off.
TEST(Acceptor, AtMostSixtyFourWorkersWait) {
  for (bool listenerTimeout : {true, false}) {
    SCOPED_TRACE(waitingIn(listenerTimeout));
    AcceptSide side;
    Admission admission;
    // None ends by its time here.
    const AcceptorBounds bounds = waitingBounds(listenerTimeout, std::chrono::minutes(1));
    constexpr int kConnections = 100;
    std::vector<UniqueFd> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) clients.push_back(side.connectClient());
    {
      Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
      EXPECT_EQ(acceptor.workersAccept(), listenerTimeout);
      for (int i = 0; i < kConnections; ++i) ASSERT_EQ(acceptor.acceptOne(), AcceptStep::served);
      side.awaitServing(kConnections);
      EXPECT_EQ(acceptor.counts().started, std::size_t{kConnections});
      side.letGo();
      // Settled: every connection served, every worker alive waiting.
      ASSERT_TRUE(eventually([&] {
        const Acceptor::Counts c = acceptor.counts();
        return side.served() == kConnections && c.workers == c.inAccept + c.handOff;
      }));
      const Acceptor::Counts c = acceptor.counts();
      EXPECT_EQ(c.workers, AcceptorBounds::defaultMaxWaiting);
      EXPECT_EQ(listenerTimeout ? c.inAccept : c.handOff, AcceptorBounds::defaultMaxWaiting);
      EXPECT_EQ(admission.held(), 0u);
      EXPECT_EQ(admission.reserved(), listenerTimeout ? c.inAccept : 0u)
          << "each worker in accept4 holds a room";
      side.shutDownListener();
    }
    EXPECT_EQ(admission.reserved(), 0u);
  }
}

// A worker waits at most its wait time for a next connection, 5 s unless
// told otherwise: the listener is told so for the waits in accept4.
TEST(Acceptor, AWorkerWaitsItsTimeAndEnds) {
  {
    AcceptSide side;
    Admission admission;
    Acceptor acceptor(admission, side.listener(), "test", side.serving());
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(side.listener(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 0);
  }
  for (bool listenerTimeout : {true, false}) {
    SCOPED_TRACE(waitingIn(listenerTimeout));
    AcceptSide side;
    Admission admission;
    const AcceptorBounds bounds = waitingBounds(listenerTimeout, std::chrono::milliseconds(20));
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
    UniqueFd client = side.connectClient();
    side.letGo();
    ASSERT_EQ(acceptor.acceptOne(), AcceptStep::served);
    ASSERT_TRUE(eventually([&] { return acceptor.counts().workers == 0; }))
        << "a worker with nothing to do ends";
    EXPECT_EQ(admission.reserved(), 0u);
    EXPECT_EQ(admission.held(), 0u);
  }
}

// A worker whose connection has ended takes the next one: from accept4
// itself where it may wait there, else from the loop's hand-off; either
// way no second thread is started.
TEST(Acceptor, TheNextConnectionGoesToTheWaitingWorker) {
  for (bool listenerTimeout : {true, false}) {
    SCOPED_TRACE(waitingIn(listenerTimeout));
    AcceptSide side;
    Admission admission;
    const AcceptorBounds bounds = waitingBounds(listenerTimeout, std::chrono::minutes(1));
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
    side.letGo();
    UniqueFd first = side.connectClient();
    ASSERT_EQ(acceptor.acceptOne(), AcceptStep::served);
    ASSERT_TRUE(eventually([&] {
      const Acceptor::Counts c = acceptor.counts();
      return side.served() == 1 && c.inAccept + c.handOff == 1;
    }));
    UniqueFd second = side.connectClient();
    if (!listenerTimeout) {
      EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    }
    ASSERT_TRUE(eventually([&] { return side.served() == 2; }));
    EXPECT_EQ(acceptor.counts().started, 1u);
    const std::vector<std::thread::id> by = side.servedBy();
    EXPECT_EQ(by[0], by[1]);
    if (listenerTimeout) side.shutDownListener();
  }
}

// The system call that thread `tid` of this process is blocked in, and its
// arguments; none while the thread runs, or is in none.
std::optional<std::vector<unsigned long>> blockedCall(pid_t tid) {
  if (tid == 0) return std::nullopt;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running" || first == "-1") return std::nullopt;
  std::vector<unsigned long> call{std::stoul(first)};
  for (std::string arg; call.size() < 7 && f >> arg;) call.push_back(std::stoul(arg, nullptr, 16));
  return call;
}

// While a worker waits in accept4, the loop does not accept beside it: it
// waits for the worker to leave accept4 first, so that the connections go
// to the workers that wait for them and no thread starts for one of them.
// Where the loop's pass first blocks shows it.
TEST(Acceptor, TheLoopDoesNotAcceptBesideAWorkerInAccept4) {
  AcceptSide side;
  Admission admission;
  const AcceptorBounds bounds = waitingBounds(true, std::chrono::minutes(1));
  Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
  side.letGo();
  UniqueFd first = side.connectClient();
  ASSERT_EQ(acceptor.acceptOne(), AcceptStep::served);
  ASSERT_TRUE(eventually([&] { return side.served() == 1 && acceptor.counts().inAccept == 1; }));
  std::atomic<pid_t> loopTid{0};
  std::thread loop([&] {
    loopTid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)acceptor.acceptOne();
  });
  std::optional<std::vector<unsigned long>> call;
  EXPECT_TRUE(eventually([&] { return (call = blockedCall(loopTid)).has_value(); }));
  const unsigned long number = call ? call->front() : 0;
  EXPECT_EQ(number, static_cast<unsigned long>(SYS_futex))
      << "the loop blocked in system call " << number
      << (number == SYS_accept4 ? ", accept4, beside the worker" : "");
  // The worker takes the next connection; the listener's end then ends the
  // loop's pass, in whichever wait it is.
  UniqueFd second = side.connectClient();
  EXPECT_TRUE(eventually([&] { return side.served() == 2; }));
  test::CaptureStderr log;  // the loop's accept on the shut listener fails
  side.shutDownListener();
  loop.join();
  EXPECT_EQ(acceptor.counts().started, 1u) << "a thread started beside the waiting worker";
}

// What the hold of a hand-off in the next case sees: the worker's thread,
// and the connections served.
std::atomic<pid_t> workerTid{0};
std::atomic<int> servedOnWorker{0};
const Acceptor* heldAcceptor = nullptr;
std::string seenWhileHeld;

// Holds the loop's hand-off until its worker's own wait has ended and the
// worker, off the list, waits for the hand-off without a deadline; or
// until the worker goes on without it.
void holdTheHandOff() {
  const bool decided = eventually([] {
    if (servedOnWorker.load() == 2) {
      seenWhileHeld = "the worker served the connection before the hand-off woke it";
      return true;
    }
    const Acceptor::Counts c = heldAcceptor->counts();
    if (c.handOff != 0 || c.workers == 0) {
      seenWhileHeld = "the worker went on without the hand-off that had begun";
      return true;
    }
    // A wait with no deadline on a word that is not the acceptor's lock.
    const std::optional<std::vector<unsigned long>> call = blockedCall(workerTid);
    if (!call || call->size() < 5 || call->front() != SYS_futex || (*call)[4] != 0) return false;
    const auto word = static_cast<std::uintptr_t>((*call)[1]);
    const auto acceptor = reinterpret_cast<std::uintptr_t>(heldAcceptor);
    return word < acceptor || word >= acceptor + sizeof(Acceptor);
  });
  if (!decided) seenWhileHeld = "the worker never waited for the hand-off";
}

// A worker whose wait for a hand-off ends just as the loop has begun one
// (taken it off the list and given it the connection) waits for that
// hand-off to finish: it neither leaves nor serves the connection before
// the loop has woken it, which would leave the loop to wake a waiter that
// is gone.
TEST(Acceptor, AWorkerWhoseWaitEndsAsAHandOffBeginsWaitsForIt) {
  AcceptSide side;
  Admission admission;
  AcceptorBounds bounds = waitingBounds(false, std::chrono::milliseconds(30));
  bounds.handOffBegun = holdTheHandOff;
  const ServeConnection serve = [](Accepted conn) {
    workerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    servedOnWorker.fetch_add(1);
    conn.fd.reset();
  };
  {
    Acceptor acceptor(admission, side.listener(), "test", serve, bounds);
    heldAcceptor = &acceptor;
    UniqueFd first = side.connectClient();
    ASSERT_EQ(acceptor.acceptOne(), AcceptStep::served);
    ASSERT_TRUE(eventually([&] { return acceptor.counts().handOff == 1; }));
    UniqueFd second = side.connectClient();
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served) << "handed to the waiting worker";
    EXPECT_EQ(seenWhileHeld, "");
    EXPECT_TRUE(eventually([] { return servedOnWorker.load() == 2; }));
    EXPECT_EQ(acceptor.counts().started, 1u);
  }
  EXPECT_EQ(admission.held(), 0u);
}

// Fails the next `failuresLeft` starts, in the call `failingCall`: a
// pthread_create that finds no task left, or a failure to set up the
// thread's attributes.
std::atomic<int> failuresLeft{0};
const char* failingCall = "pthread_create";
ThreadStart startOrFail(void* (*run)(void*), void* arg) {
  if (failuresLeft.fetch_sub(1) > 0) return {EAGAIN, failingCall};
  return startSmallThread(run, arg);
}

// A connection whose worker cannot start keeps its place and its slot and
// is tried again, nothing more is accepted meanwhile, and the cap comes
// down to what is taken; once a worker starts, the cap comes back.
TEST(Acceptor, AConnectionWhoseWorkerCannotStartWaitsForIt) {
  AcceptSide side;
  Admission admission(10);
  AcceptorBounds bounds = waitingBounds(false, std::chrono::milliseconds(20));
  bounds.startThread = startOrFail;
  failuresLeft = 2;
  test::CaptureStderr log;
  {
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
    side.letGo();
    UniqueFd first = side.connectClient();
    UniqueFd second = side.connectClient();
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::failed);
    EXPECT_EQ(admission.held(), 1u);
    EXPECT_EQ(admission.cap(), 1u) << "what is taken: the waiting connection";
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::failed);
    EXPECT_EQ(admission.held(), 1u) << "the same connection tried again";
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    EXPECT_EQ(admission.cap(), 10u) << "a worker started: the cap is back";
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    ASSERT_TRUE(eventually([&] { return side.served() == 2 && acceptor.counts().workers == 0; }));
  }
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, "accept: pthread_create: Resource temporarily unavailable"), 2)
      << text;
  EXPECT_EQ(test::countOf(text, "serving at most 1 connection (tasks) until threads start again"),
            1)
      << text;
  EXPECT_EQ(test::countOf(text, "serving at most 10 connections (none) again: threads start"), 1)
      << text;
  EXPECT_EQ(admission.held(), 0u);
}

// A failure to set up a thread's attributes is no shortage of tasks: the
// connection waits for the next pass, the cap as it is.
TEST(Acceptor, AThreadWhoseAttributesFailLeavesTheCap) {
  AcceptSide side;
  Admission admission(10);
  AcceptorBounds bounds = waitingBounds(false, std::chrono::milliseconds(20));
  bounds.startThread = startOrFail;
  failuresLeft = 1;
  failingCall = "pthread_attr_init";
  test::CaptureStderr log;
  {
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
    side.letGo();
    UniqueFd client = side.connectClient();
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::failed);
    EXPECT_EQ(admission.cap(), 10u);
    EXPECT_FALSE(admission.lowered());
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    ASSERT_TRUE(eventually([&] { return side.served() == 1 && acceptor.counts().workers == 0; }));
  }
  failingCall = "pthread_create";
  EXPECT_EQ(
      test::countOf(log.text(), "accept: pthread_attr_init: Resource temporarily unavailable"), 1);
}

// While the cap is down and no connection waits for a worker, the loop
// tries whether a thread starts before it waits for room, and the cap
// comes back when one does: here the first try fails, and the start of
// the next connection's worker brings it back.
TEST(Acceptor, ALoweredCapIsTriedAgainAndComesBack) {
  AcceptSide side;
  Admission admission(10);
  // The listener's wait ends, so that an accept with nothing to take ends.
  AcceptorBounds bounds = waitingBounds(true, std::chrono::milliseconds(20));
  bounds.startThread = startOrFail;
  test::CaptureStderr log;
  {
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
    side.letGo();
    ASSERT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(1));
    failuresLeft = 1;  // the loop's try
    UniqueFd client = side.connectClient();
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served) << "room for one under the lowered cap";
    EXPECT_FALSE(admission.lowered());
    EXPECT_EQ(admission.cap(), 10u);
    ASSERT_EQ(admission.lowerToTaken(), std::optional<std::size_t>(1));
    ASSERT_TRUE(eventually([&] { return side.served() == 1 && acceptor.counts().workers == 0; }));
    // Nothing to accept: the next try alone brings the cap back.
    ASSERT_TRUE(eventually([&] {
      const AcceptStep step = acceptor.acceptOne();
      EXPECT_TRUE(step == AcceptStep::again || step == AcceptStep::idle);
      return admission.cap() == 10u;
    }));
  }
  EXPECT_EQ(test::countOf(log.text(), "again: threads start"), 2);
}

// Starts fail while `noTasks`; the tasks to use are `tasksFree`.
std::atomic<bool> noTasks{false};
std::atomic<std::size_t> tasksFree{std::size_t{1} << 20};
ThreadStart startUnlessShort(void* (*run)(void*), void* arg) {
  if (noTasks) return {EAGAIN, "pthread_create"};
  return startSmallThread(run, arg);
}
std::optional<std::size_t> tasksNowFree() { return tasksFree.load(); }

AcceptorBounds shortBounds() {
  AcceptorBounds bounds = waitingBounds(true, std::chrono::milliseconds(20));
  bounds.startThread = startUnlessShort;
  bounds.tasksToUse = tasksNowFree;
  return bounds;
}

// A cap that comes back part of the way, as a few tasks are freed, stays
// lowered and is tried again, and reaches the ceiling once all are free,
// with no connection coming or ending meanwhile.
TEST(Acceptor, ACapFreedPartlyThenWhollyReachesTheCeiling) {
  AcceptSide side;
  Admission admission(10);
  test::CaptureStderr log;
  {
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), shortBounds());
    std::vector<UniqueFd> clients;
    clients.reserve(4);
    for (int i = 0; i < 3; ++i) clients.push_back(side.connectClient());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    noTasks = true;
    clients.push_back(side.connectClient());
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::failed);
    EXPECT_EQ(admission.cap(), 4u);
    noTasks = false;
    tasksFree = spareThreads + 6;  // a few
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    EXPECT_EQ(admission.cap(), 6u);
    EXPECT_TRUE(admission.lowered()) << "part of the way: tried again";
    tasksFree = std::size_t{1} << 20;  // all
    ASSERT_TRUE(eventually([&] {
      const AcceptStep step = acceptor.acceptOne();
      EXPECT_TRUE(step == AcceptStep::again || step == AcceptStep::idle);
      return !admission.lowered();
    }));
    EXPECT_EQ(admission.cap(), 10u);
    side.letGo();
    side.shutDownListener();
    ASSERT_TRUE(eventually([&] { return acceptor.counts().workers == 0; }));
  }
  const std::string text = log.text();
  EXPECT_EQ(test::countOf(text, "serving at most 6 connections (tasks) again: threads start"), 1)
      << text;
  EXPECT_EQ(test::countOf(text, "serving at most 10 connections (none) again: threads start"), 1)
      << text;
}

// The loop, left to run, with the cap down part of the way and nothing
// connecting: once tasks are free the cap is back within a second, the
// loop's idle sleep no longer than its tries.  The loop runs for the rest
// of the process, so what it uses is never freed.
TEST(Acceptor, ALoweredCapComesBackWhileNothingConnects) {
  auto* side = new AcceptSide;
  auto* admission = new Admission(10);
  side->letGo();
  tasksFree = spareThreads;  // none beyond the spare: a thread starts, the cap barely rises
  noTasks = true;
  auto* acceptor =
      new Acceptor(*admission, side->listener(), "test", side->serving(), shortBounds());
  std::thread([acceptor] { acceptor->runForever(); }).detach();
  { UniqueFd client = side->connectClient(); }
  ASSERT_TRUE(eventually([&] { return admission->lowered(); }));
  noTasks = false;
  ASSERT_TRUE(eventually([&] { return side->served() == 1 && admission->held() == 0; }));
  ASSERT_TRUE(admission->lowered()) << "back to one more than was held: " << admission->cap();
  // Let the loop settle into its wait for a connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto freed = std::chrono::steady_clock::now();
  tasksFree = std::size_t{1} << 20;
  const auto deadline = freed + std::chrono::seconds(5);
  while (admission->lowered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - freed)
                      .count();
  std::printf("  the cap came back %lld ms after tasks were freed\n", static_cast<long long>(ms));
  EXPECT_FALSE(admission->lowered()) << "still down 5 s after tasks were freed";
  EXPECT_LE(ms, 1000);
  EXPECT_EQ(admission->cap(), 10u);
}

// A worker that went to wait in accept4 before the cap came down holds
// the loop's first wait, for the workers in accept4, until its own wait
// ends; the cap still comes back within a second of tasks being free, the
// loop's try of a thread coming before that wait, and the loop does not
// spin meanwhile.
TEST(Acceptor, ALoweredCapComesBackBesideAWorkerInAccept4) {
  AcceptSide side;
  Admission admission(10);
  test::CaptureStderr log;
  AcceptorBounds bounds = shortBounds();
  bounds.waitTime = std::chrono::seconds(10);  // the worker's, in accept4
  Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
  UniqueFd first = side.connectClient();
  ASSERT_EQ(acceptor.acceptOne(), AcceptStep::served);
  // The loop waits in accept4 first, then the worker, its connection
  // ended, beside it; the next connection is the loop's, as the kernel
  // gives it to the first that waits, and its worker cannot start.
  std::atomic<pid_t> loopTid{0};
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::atomic<bool> failedOnce{false};
  std::thread loop([&] {
    loopTid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop) {
      ++passes;
      if (acceptor.acceptOne() == AcceptStep::failed) failedOnce = true;
    }
  });
  std::optional<std::vector<unsigned long>> call;
  ASSERT_TRUE(eventually([&] {
    call = blockedCall(loopTid);
    return call && call->front() == static_cast<unsigned long>(SYS_accept4);
  }));
  side.letGo();
  ASSERT_TRUE(eventually([&] { return side.served() == 1 && acceptor.counts().inAccept == 1; }));
  noTasks = true;
  std::vector<UniqueFd> clients;
  clients.reserve(8);
  for (int i = 0; i < 8 && !failedOnce; ++i) {  // one the worker takes is served and ends
    const int before = side.served();
    clients.push_back(side.connectClient());
    ASSERT_TRUE(eventually([&] { return failedOnce || side.served() > before; }));
  }
  ASSERT_TRUE(failedOnce) << "no connection came to the loop";
  ASSERT_TRUE(admission.lowered());
  ASSERT_EQ(acceptor.counts().inAccept, 1u) << "the worker waits in accept4";
  // The loop holds the connection whose worker could not start, and tries
  // again after each pause, until a thread starts for it; with no tasks
  // beyond the spare the cap does not rise.
  tasksFree = spareThreads;
  noTasks = false;
  ASSERT_TRUE(eventually([&] { return side.served() == static_cast<int>(clients.size()) + 1; }));
  ASSERT_TRUE(admission.lowered()) << "back to one more than was held: " << admission.cap();
  const int passesThen = passes;
  const auto freed = std::chrono::steady_clock::now();
  tasksFree = std::size_t{1} << 20;
  const auto deadline = freed + std::chrono::seconds(5);
  while (admission.lowered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - freed)
                      .count();
  const int spent = passes - passesThen;
  std::printf("  the cap came back %lld ms after tasks were freed, in %d passes of the loop\n",
              static_cast<long long>(ms), spent);
  EXPECT_FALSE(admission.lowered()) << "still down 5 s after tasks were freed";
  EXPECT_LE(ms, 1000);
  EXPECT_LE(spent, 8) << "the loop spun while the worker waited in accept4";
  stop = true;
  side.shutDownListener();
  loop.join();
}

// A peer turned away while the cap is down for want of tasks is told so,
// not that its user holds too many: here the peer's user holds one of the
// two connections that the lowered cap leaves, of a ceiling of ten.
TEST(Acceptor, APeerTurnedAwayByAShortageIsToldSo) {
  VARDOK_SKIP_UNLESS(test::needsOtherUsers("connect as another user", {46046}));
  AcceptSide side;
  ASSERT_EQ(::chmod(side.path().c_str(), 0777), 0);
  Admission admission(10);
  test::CaptureStderr log;
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  UniqueFd answerRead(answer[0]);
  UniqueFd answerWrite(answer[1]);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, side.path().c_str(), side.path().size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the first connection is held, the
    // second's answer is copied to the test.
    constexpr uid_t uid = 46046;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    const int first = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int second = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(first, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::connect(second, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      ::_exit(2);
    char buf[256];
    ssize_t n;
    while ((n = ::read(second, buf, sizeof buf)) > 0)
      if (::write(answer[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(3);
    ::_exit(0);
  }
  answerWrite.reset();
  {
    AcceptorBounds bounds = shortBounds();
    tasksFree = spareThreads;  // a thread starts, the cap barely rises
    Acceptor acceptor(admission, side.listener(), "test", side.serving(), bounds);
    noTasks = true;
    ASSERT_TRUE(eventually([&] { return acceptor.acceptOne() == AcceptStep::failed; }));
    noTasks = false;
    EXPECT_EQ(acceptor.acceptOne(), AcceptStep::served);
    EXPECT_EQ(admission.cap(), 2u);
    ASSERT_TRUE(eventually([&] { return acceptor.acceptOne() == AcceptStep::refused; }));
    FdStream s(answerRead.get());
    Result<Message> told = readMessage(s);
    ASSERT_TRUE(told);
    EXPECT_EQ(told.value().type, Rerror);
    EXPECT_EQ(told.value().ename, "server short of tasks, try again later");
    side.letGo();
    side.shutDownListener();
    ASSERT_TRUE(eventually([&] { return acceptor.counts().workers == 0; }));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::countOf(log.text(), "share of"), 0) << log.text();
  tasksFree = std::size_t{1} << 20;
}

}  // namespace
}  // namespace vardok
