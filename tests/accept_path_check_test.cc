// The accept path run on its own code under a scheduler of the test's
// own: the real Admission and Acceptor, with their waits, their clock,
// their listener and their thread starts behind the seam of
// accept_waits.h, one thread at a time, through every order of their steps
// in small configurations (two or three users, a cap of 3, three workers,
// one waiting at most, thread starts that fail and then find few tasks,
// connections that come and end, the listener's timeout, the loop's
// sleeps).  A step is one lock section or one blocking call.  Where a
// thread waits, any thread that can go on goes next; a thread that could
// go on is preempted (a few times a run at most) only for one whose next
// step takes the same lock or semaphore, or for one whose wait has ended
// by now, as threads woken at one moment run side by side.  Time passes
// only while every thread waits, to the first deadline; the waits that end
// then end in any order.  After each step the invariants must hold: held
// plus reserved within the cap, no user past its share, at most one worker
// waiting, no worker going to accept4 while the cap is lowered, the loop
// waiting no longer than its next try meanwhile, and a cap that comes back
// coming to what the tasks just read leave room for beside the connections
// held at that moment.  At the end every connection is served or told why
// not, the rooms reserved are those of the accepts under way, and the cap
// is back at its ceiling; a run in which no thread can move is a deadlock,
// and one that goes on and on, time standing still, a spin.
//
// Each run starts afresh and follows the choices of the one before up to
// its last choice that has an alternative left, then takes that one: a
// depth-first search over the orders, stateless, so that the code itself
// needs no copy of its state.  VARDOK_CHECK_PREEMPTIONS sets the bound for
// every configuration, VARDOK_CHECK_ONLY picks one by a part of its name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "server/accept_waits.h"
#include "server/acceptor.h"
#include "server/admission.h"
#include "server/limits.h"

namespace vardok {
namespace {

using Clock = AcceptWaits::Clock;
using std::chrono::milliseconds;

constexpr std::size_t kCap = 3;
constexpr std::size_t kShareMost = 2;  // of a cap of 3, what one user other than root holds at most
constexpr std::size_t kWorkers = 3;    // threads that can run at once
constexpr std::size_t kMaxWaiting = 1;
constexpr milliseconds kWaitTime{5000};
constexpr milliseconds kTry{250};   // the loop's tries of a thread while the cap is down
constexpr int kListener = 1 << 20;  // the listener's number: no descriptor of the process
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

// What a thread under the scheduler waits for at its current step.
enum class Kind {
  ready,      // nothing: it may go on
  lock,       // the mutex `on` to be free
  condition,  // a notify of `on`, then its mutex `relock` free; or its deadline
  semaphore,  // the count of `on`; or its deadline
  accept,     // a connection at the listener, or its end; or the listener's timeout
  poll,       // the same, or its deadline
  sleep,      // its deadline
  lowered,    // the cap to be lowered
  horizon,    // the end of the run: its deadline once nothing else can move
  done,
};

// The hand-over from one task to the next: looked at for a moment, then
// slept on.  Most hand-overs come within the moment; a longer look takes
// the processor from the thread that is to hand over, where the machine
// has fewer than the threads that look.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class Baton {
 public:
  void give() {
    up_.store(true, std::memory_order_release);
    up_.notify_one();
  }
  void take() {
    for (int i = 0; i < 2000; ++i) {
      if (up_.load(std::memory_order_relaxed) && up_.exchange(false, std::memory_order_acquire))
        return;
      relax();
    }
    while (!up_.exchange(false, std::memory_order_acquire)) up_.wait(false);
  }

 private:
  std::atomic<bool> up_{false};
};

struct Task {
  int id = 0;
  std::string name;
  Baton go;
  Kind kind = Kind::ready;
  const void* on = nullptr;
  WaitMutex* relock = nullptr;
  std::optional<Clock::time_point> deadline;
  bool notified = false;
  bool timedOut = false;
};

// Threads kept from one run to the next, each running one task at a time:
// the runs start thousands of tasks in all, and starting a thread for each
// took more time than all of their steps.
class Runner {
 public:
  // A runner that is free, or a new one.  Only the task that runs (or the
  // test between runs) takes one or gives one back.
  static Runner& take() {
    if (free_.empty()) return *new Runner();  // kept till the process ends
    Runner& r = *free_.back();
    free_.pop_back();
    return r;
  }
  // Runs `job`, which gives the runner back before its last step.
  void run(std::function<void()> job) {
    job_ = std::move(job);
    ready_.give();
  }
  void giveBack() { free_.push_back(this); }

 private:
  Runner() {
    std::thread([this] { serve(); }).detach();
  }
  [[noreturn]] void serve() {
    for (;;) {
      ready_.take();
      // Moved out first: once given back, the runner may be handed its
      // next job while this one is still on its way out.
      const std::function<void()> job = std::move(job_);
      job();
    }
  }
  Baton ready_;
  std::function<void()> job_;
  static inline std::vector<Runner*> free_;
};

// Told by the last step of a run to the test that runs it; not the
// scheduler's own, as the task that tells it is still on its way out.
Baton runEnded;

thread_local Task* self = nullptr;

// A connection of the world: a socket pair, one end for the server to
// accept, the other kept, where a refusal's answer and the close are seen.
struct Connection {
  int id = 0;
  uid_t uid = 0;
  UniqueFd server;
  UniqueFd peer;
  enum { queued, accepted, served } state = queued;
};

// What the world does, one step each: a connection of `uid` comes, time
// passes, or the tasks change.
struct Action {
  enum Kind { connect, sleep, awaitLowered, tasksRunOut, threadsStart, allTasksFree } what;
  uid_t uid = 0;
  milliseconds time{0};
};
struct Config {
  const char* name;
  bool threadsStart;  // at first: else every start fails until threadsStart, and then few tasks
                      // are spare until allTasksFree
  std::vector<Action> world;
  int preemptions;
  std::size_t workers = kWorkers;  // threads that can run at once
};

// One choice: which of `options` ran, and the preemptions spent before it.
struct Choice {
  int options = 0;
  int taken = 0;
};

class Scheduler;
Scheduler* current = nullptr;

class Scheduler final : public AcceptWaits {
 public:
  Scheduler(const Config& config, std::vector<Choice> prefix, int preemptions)
      : config_(config), prefix_(std::move(prefix)), budget_(preemptions) {
    if (config.threadsStart) {
      noTasks_ = false;
      tasksFree_ = std::size_t{1} << 20;
    }
  }

  // -- the seam ------------------------------------------------------------
  void lock(WaitMutex& m) override {
    if (self == nullptr) return m.native().lock();
    step(Kind::lock, &m);
    owner_[&m] = self->id;
    m.native().lock();
  }
  void unlock(WaitMutex& m) override {
    if (self == nullptr) return m.native().unlock();
    owner_.erase(&m);
    m.native().unlock();
  }
  bool wait(WaitCondition& c, WaitMutex& m, std::optional<Clock::time_point> deadline) override {
    owner_.erase(&m);
    m.native().unlock();
    self->relock = &m;
    self->notified = false;
    waiting_[&c].push_back(self);
    step(Kind::condition, &c, deadline);
    std::deque<Task*>& q = waiting_[&c];
    for (auto it = q.begin(); it != q.end(); ++it)
      if (*it == self) {
        q.erase(it);
        break;
      }
    owner_[&m] = self->id;
    m.native().lock();
    self->relock = nullptr;
    return !self->timedOut;
  }
  void notify(WaitCondition& c, bool all) override {
    for (Task* t : waiting_[&c]) {
      if (t->notified) continue;
      t->notified = true;
      if (!all) break;
    }
  }
  bool acquire(WaitSemaphore& s, std::optional<Clock::time_point> deadline) override {
    step(Kind::semaphore, &s, deadline);
    if (self->timedOut) return false;
    counts_[&s] = 0;
    return true;
  }
  void release(WaitSemaphore& s) override {
    step(Kind::ready, &s);
    counts_[&s] = 1;
  }
  Clock::time_point now() override { return now_; }
  void sleepUntil(Clock::time_point t) override { step(Kind::sleep, nullptr, t); }
  int accept(int /*listener*/, PeerAddress& peer) override {
    step(Kind::accept, nullptr,
         listenerWait_ ? std::optional(now_ + *listenerWait_) : std::nullopt);
    if (self->timedOut) {
      errno = EAGAIN;
      return -1;
    }
    if (shut_) {
      errno = EINVAL;
      return -1;
    }
    Connection* c = queue_.front();
    queue_.pop_front();
    c->state = Connection::accepted;
    peer = PeerAddress{};
    const int fd = c->server.release();
    connOfFd_[fd] = c;
    return fd;
  }
  int poll(int /*listener*/, std::optional<Clock::time_point> deadline) override {
    step(Kind::poll, nullptr, deadline);
    return self->timedOut ? 0 : 1;
  }
  bool boundListenerWait(int /*listener*/, milliseconds wait) override {
    listenerWait_ = wait;
    return true;
  }
  uid_t peerUid(int conn) override {
    Connection* c = byFd(conn);
    return c == nullptr ? 0 : c->uid;
  }

  // -- the world -----------------------------------------------------------
  static ThreadStart startThread(void* (*body)(void*), void* arg) {
    return current->start(body, arg);
  }
  static std::optional<std::size_t> tasksToUse() {
    return current->tasksRead_ = current->tasksFree_;
  }

  ThreadStart start(void* (*body)(void*), void* arg) {
    std::size_t alive = 0;
    for (const auto& t : tasks_)
      if (t->kind != Kind::done && t->name == "worker") ++alive;
    if (noTasks_ || alive >= config_.workers) return {EAGAIN, "pthread_create"};
    spawn("worker", [body, arg] { (void)body(arg); });
    return {};
  }

  // The serving side: a connection is served for a tenth of a second and
  // ends.
  void serve(Accepted conn) {
    Connection* c = byFd(conn.fd.get());
    if (c == nullptr) return fail("a connection that was never made was served");
    std::size_t& mine = alive_[c->uid];
    if (++mine > kShareMost) fail("uid " + std::to_string(c->uid) + " holds past its share");
    c->state = Connection::served;
    step(Kind::sleep, nullptr, now_ + milliseconds(100));
    --mine;
    conn.slot.leaveShare();
    conn.fd.reset();
    conn.slot.reset();
  }

  // Runs one execution to its end; false when it found a fault, then in
  // `failure`.
  bool run();
  const std::vector<Choice>& choices() const { return taken_; }
  std::size_t steps() const { return steps_; }
  const std::string& failure() const { return failure_; }
  // The steps of the run, one line each.
  std::string trace() const;

 private:
  template <class Body>
  Task& spawn(std::string name, Body body) {
    auto t = std::make_unique<Task>();
    t->id = static_cast<int>(tasks_.size());
    t->name = std::move(name);
    Task* me = t.get();
    tasks_.push_back(std::move(t));
    Runner* runner = &Runner::take();
    runner->run([this, me, body, runner] {
      self = me;
      me->go.take();
      body();
      me->kind = Kind::done;
      runner->giveBack();
      (void)advance(me);
    });
    return *me;
  }

  // The calling task's next step: it waits there until the scheduler
  // lets it go.
  void step(Kind kind, const void* on, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (self == nullptr) return;
    self->kind = kind;
    self->on = on;
    self->deadline = deadline;
    self->timedOut = false;
    Task* me = self;
    if (advance(me) != me) me->go.take();
    me->kind = Kind::ready;
  }

  bool enabled(const Task& t) const {
    switch (t.kind) {
      case Kind::ready: return true;
      case Kind::lock: return !owner_.count(static_cast<const WaitMutex*>(t.on));
      case Kind::condition: return t.notified && !owner_.count(t.relock);
      case Kind::semaphore: {
        auto it = counts_.find(t.on);
        return it != counts_.end() && it->second > 0;
      }
      case Kind::accept:
      case Kind::poll: return shut_ || !queue_.empty();
      case Kind::lowered: return !locked(" admission") && admission_->lowered();
      case Kind::sleep:
      case Kind::horizon:
      case Kind::done: return false;
    }
    return false;
  }
  bool canTimeOut(const Task& t) const {
    if (!t.deadline || t.kind == Kind::done || t.kind == Kind::horizon) return false;
    if (t.kind == Kind::condition) return !owner_.count(t.relock);
    // A connection that waits is taken at once; a count that waits may
    // still come after the deadline.
    if (t.kind == Kind::accept || t.kind == Kind::poll) return !enabled(t);
    return true;
  }

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }
  Connection* byFd(int fd) {
    auto it = connOfFd_.find(fd);
    return it == connOfFd_.end() ? nullptr : it->second;
  }
  // Checks the step just made by `me` (none: the run begins), chooses
  // the next and lets it go; the task chosen, or none once the run is
  // over, which is then told to run().
  Task* advance(Task* me);
  Task* choose();
  std::string describe() const;
  const char* nameOf(const void* on) const;
  // Whether a task holds the lock of `part` (as nameOf names it).
  bool locked(std::string_view part) const {
    for (const auto& [m, owner] : owner_)
      if (std::string_view(nameOf(m)) == part) return true;
    return false;
  }
  void checkInvariants();
  void checkEnd();

  const Config& config_;
  std::vector<Choice> prefix_;
  std::vector<Choice> taken_;
  int budget_;
  std::vector<std::unique_ptr<Task>> tasks_;
  Task* last_ = nullptr;
  int spent_ = 0;
  std::map<const WaitMutex*, int> owner_;
  std::map<const WaitCondition*, std::deque<Task*>> waiting_;
  std::map<const void*, int> counts_;
  Clock::time_point now_ = kStart;
  std::optional<milliseconds> listenerWait_;
  bool shut_ = false;
  bool stop_ = false;
  bool noTasks_ = true;
  std::optional<std::size_t> tasksFree_ = 0;
  std::optional<std::size_t> tasksRead_;  // what the server read of them last
  std::deque<Connection*> queue_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::map<int, Connection*> connOfFd_;
  std::map<uid_t, std::size_t> alive_;
  std::size_t steps_ = 0;
  // Far more than any configuration takes, far less than a spin makes.
  static constexpr std::size_t kMostSteps = 20000;
  std::size_t lastCap_ = kCap;
  bool wasLowered_ = false;
  std::string failure_;
  // One step of the run, as the trace tells it.
  struct Event {
    Clock::time_point at;
    int task;
    Kind kind;
    bool timeout;
    const char* on;
    int preempted;  // the task left that could go on; -1: none
  };
  std::vector<Event> trace_;
  std::unique_ptr<Admission> admission_;
  Acceptor* acceptor_ = nullptr;
};

// What `on` is: a part of admission or of the acceptor, or a waiter's
// semaphore.
const char* Scheduler::nameOf(const void* on) const {
  const auto within = [on](const void* object, std::size_t size) {
    const auto* at = static_cast<const char*>(on);
    const auto* from = static_cast<const char*>(object);
    return object != nullptr && at >= from && at < from + size;
  };
  if (on == nullptr) return "";
  if (within(admission_.get(), sizeof(Admission))) return " admission";
  if (within(acceptor_, sizeof(Acceptor))) return " acceptor";
  return " a waiter's semaphore";
}

std::string Scheduler::describe() const {
  static const char* const kinds[] = {"ready", "lock",  "condition", "semaphore", "accept",
                                      "poll",  "sleep", "lowered",   "horizon",   "done"};
  std::string text;
  for (const auto& t : tasks_) {
    text += "    " + t->name + " " + std::to_string(t->id) + ": " +
            kinds[static_cast<int>(t->kind)] +
            nameOf(t->kind == Kind::condition ? t->relock : t->on);
    if (t->deadline)
      text +=
          " until " +
          std::to_string(std::chrono::duration_cast<milliseconds>(*t->deadline - kStart).count()) +
          " ms";
    text += "\n";
  }
  return text;
}

void Scheduler::checkInvariants() {
  // What a lock guards is looked at only while no thread holds it, between
  // its sections.
  if (!locked(" admission")) {
    const std::size_t cap = admission_->cap(), held = admission_->held();
    const std::size_t reserved = admission_->reserved();
    const bool lowered = admission_->lowered();
    if (held + reserved > cap)
      fail("held " + std::to_string(held) + " + reserved " + std::to_string(reserved) +
           " passed the cap of " + std::to_string(cap));
    if (cap > lastCap_ && cap <= held)
      fail("the cap came back to " + std::to_string(cap) + " with " + std::to_string(held) +
           " held: no room for one more");
    // A return is made from the connections held at its moment: it comes
    // to what the tasks just read leave room for beside them.
    const std::size_t due = capAfterShortage(kCap, held, tasksRead_);
    if (wasLowered_ && cap > lastCap_ && cap != due)
      fail("the cap came back to " + std::to_string(cap) + " with " + std::to_string(held) +
           " held, where the tasks read leave room for " + std::to_string(due));
    // While the cap is down the loop alone accepts.
    if (lowered && last_ != nullptr && last_->kind == Kind::accept && last_->name == "worker")
      fail("worker " + std::to_string(last_->id) +
           " went to wait in accept4 while the cap is lowered");
    lastCap_ = cap;
    wasLowered_ = lowered;
    // While the cap is down the loop waits only for as long as its next try.
    const Task& loop = *tasks_[1];
    const bool waitsOnTime = enabled(loop) || loop.kind == Kind::lock || loop.kind == Kind::done ||
                             (loop.deadline && *loop.deadline <= now_ + kTry);
    if (lowered && !waitsOnTime && !stop_)
      fail("the loop waits without a bound while the cap is lowered:\n" + describe());
  }
  if (acceptor_ != nullptr && !locked(" acceptor")) {
    const Acceptor::Counts n = acceptor_->counts();
    if (n.inAccept + n.handOff > kMaxWaiting)
      fail(std::to_string(n.inAccept) + " workers in accept4 and " + std::to_string(n.handOff) +
           " waiting for a hand-off, past the bound of " + std::to_string(kMaxWaiting));
  }
}

void Scheduler::checkEnd() {
  for (const auto& c : conns_) {
    if (c->state == Connection::served) continue;
    // Refused: told why, then closed.
    char buf[256];
    const ssize_t told = ::recv(c->peer.get(), buf, sizeof buf, MSG_DONTWAIT);
    const ssize_t end = ::recv(c->peer.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (c->state == Connection::queued || told <= 0 || end != 0)
      fail("connection " + std::to_string(c->id) + " is neither served nor told why at the end");
  }
  if (admission_->lowered() || admission_->cap() != kCap)
    fail("the cap is " + std::to_string(admission_->cap()) +
         (admission_->lowered() ? ", lowered," : "") + " at the end, with every task free");
  if (admission_->held() != 0) fail(std::to_string(admission_->held()) + " held at the end");
  // The rooms reserved are those of the accepts under way.
  std::size_t accepting = 0;
  for (const auto& t : tasks_) accepting += t->kind == Kind::accept ? 1 : 0;
  if (admission_->reserved() != accepting)
    fail(std::to_string(admission_->reserved()) + " rooms reserved at the end, for " +
         std::to_string(accepting) + " accepts under way");
}

bool Scheduler::run() {
  current = this;
  admission_ = std::make_unique<Admission>(ConnectionCap{kCap, "descriptors"},
                                           ConnectionCap{kCap, "descriptors"});
  AcceptorBounds bounds;
  bounds.maxWaiting = kMaxWaiting;
  bounds.waitTime = kWaitTime;
  bounds.startThread = &Scheduler::startThread;
  bounds.tasksToUse = &Scheduler::tasksToUse;
  // The world of the configuration; the run ends once nothing moves.
  spawn("world", [this] {
    auto connect = [this](uid_t uid) {
      step(Kind::ready, nullptr);
      auto c = std::make_unique<Connection>();
      c->id = static_cast<int>(conns_.size());
      c->uid = uid;
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail("socketpair failed");
      c->server.reset(pair[0]);
      c->peer.reset(pair[1]);
      queue_.push_back(c.get());
      conns_.push_back(std::move(c));
    };
    for (const Action& a : config_.world) {
      switch (a.what) {
        case Action::connect: connect(a.uid); break;
        case Action::sleep: step(Kind::sleep, nullptr, now_ + a.time); break;
        case Action::awaitLowered: step(Kind::lowered, nullptr); break;
        case Action::tasksRunOut:
          step(Kind::ready, nullptr);
          noTasks_ = true;
          tasksFree_ = 0;
          break;
        case Action::threadsStart:
          step(Kind::ready, nullptr);
          noTasks_ = false;  // with few tasks to spare
          tasksFree_ = spareThreads;
          break;
        case Action::allTasksFree:
          step(Kind::ready, nullptr);
          tasksFree_ = std::size_t{1} << 20;
          break;
      }
    }
    step(Kind::horizon, nullptr, now_ + milliseconds(30000));
    stop_ = true;
    shut_ = true;
  });
  spawn("loop", [this, bounds] {
    {
      Acceptor acceptor(
          *admission_, kListener, "check", [this](Accepted conn) { serve(std::move(conn)); },
          bounds);
      acceptor_ = &acceptor;
      Acceptor::LoopState state;
      while (!stop_) acceptor.runPass(state);
      acceptor_ = nullptr;
    }
  });
  // The first choice is made here; each after it by the task that has
  // just come to its next step, and the run's end is told back here.
  self = nullptr;
  (void)advance(nullptr);
  runEnded.take();
  if (!failure_.empty()) {
    // The threads wait for ever where they are: the process ends with the
    // report.
    return false;
  }
  current = nullptr;
  return true;
}

Task* Scheduler::advance(Task* me) {
  // The scheduler's own looks at admission and the acceptor go straight
  // to their locks.
  self = nullptr;
  if (me != nullptr) checkInvariants();
  Task* next = failure_.empty() ? choose() : nullptr;
  self = me;
  if (next == nullptr) {
    runEnded.give();
  } else if (next != me) {
    next->go.give();
  }
  return next;
}

Task* Scheduler::choose() {
  bool allDone = true;
  for (const auto& t : tasks_) allDone = allDone && t->kind == Kind::done;
  if (allDone) return nullptr;
  // The choices: the last task if it can go on, every other that can,
  // then the timeouts that come first.
  std::vector<std::pair<Task*, bool>> options;  // the task, and whether by its timeout
  if (last_ != nullptr && last_->kind != Kind::done && enabled(*last_))
    options.push_back({last_, false});
  for (const auto& t : tasks_)
    if (t.get() != last_ && enabled(*t)) options.push_back({t.get(), false});
  const bool stuck = options.empty();
  std::optional<Clock::time_point> first;
  for (const auto& t : tasks_)
    if (canTimeOut(*t) && (!first || *t->deadline < *first)) first = t->deadline;
  // Time passes only while every thread waits: then the waits that end
  // first end, in any order, and while they run, any other wait that
  // ends at that moment too.
  for (const auto& t : tasks_)
    if (canTimeOut(*t) && *t->deadline == *first && (stuck || *first <= now_))
      options.push_back({t.get(), true});
  if (stuck) {
    // Nothing moves but time: the end of the run comes once no earlier
    // deadline is left.
    for (const auto& t : tasks_)
      if (t->kind == Kind::horizon && (!first || *t->deadline <= *first))
        options.push_back({t.get(), true});
  }
  if (options.empty()) {
    fail("deadlock: no thread can move\n" + describe());
    return nullptr;
  }
  // Preemptions: leaving a last task that could go on, for one whose
  // next step is on the same lock or semaphore (the others' steps would
  // come out the same either way), or for a wait that has ended by now:
  // a thread woken at the same moment runs beside it, and may reach a
  // lock between two of its sections.
  const bool lastCanGo = options[0].first == last_ && !options[0].second;
  if (lastCanGo) {
    const void* mine = last_->on;
    const auto conflicts = [&](const std::pair<Task*, bool>& o) {
      const Task& t = *o.first;
      if (o.second) return t.kind != Kind::horizon && *t.deadline <= now_;
      return mine != nullptr && (t.on == mine || t.relock == mine);
    };
    std::vector<std::pair<Task*, bool>> kept{options[0]};
    if (spent_ < budget_)
      for (std::size_t i = 1; i < options.size(); ++i)
        if (conflicts(options[i])) kept.push_back(options[i]);
    options = std::move(kept);
  }
  const int allowed = static_cast<int>(options.size());
  const std::size_t depth = taken_.size();
  const int pick = depth < prefix_.size() ? prefix_[depth].taken : 0;
  if (pick >= allowed) {
    fail("a run did not repeat the choices of the one before");
    return nullptr;
  }
  taken_.push_back({allowed, pick});
  const bool preempts = lastCanGo && pick != 0;
  if (preempts) ++spent_;
  const auto [next, timeout] = options[static_cast<std::size_t>(pick)];
  trace_.push_back({now_, next->id, next->kind, timeout,
                    nameOf(next->kind == Kind::condition ? next->relock : next->on),
                    preempts ? last_->id : -1});
  if (timeout) {
    next->timedOut = true;
    now_ = std::max(now_, *next->deadline);
    if (next->kind == Kind::horizon) checkEnd();
  }
  last_ = next;
  if (++steps_ > kMostSteps) {
    fail("a run went past " + std::to_string(kMostSteps) + " steps, at " +
         std::to_string(std::chrono::duration_cast<milliseconds>(now_ - kStart).count()) +
         " ms: a thread spins");
    return nullptr;
  }
  return next;
}

std::string Scheduler::trace() const {
  static const char* const kinds[] = {
      "goes on", "takes the lock", "is notified",          "takes the semaphore", "accepts",
      "polls",   "sleeps",         "sees the cap lowered", "ends the run",        "ends"};
  // A spin's steps repeat: its first and last are enough.
  constexpr std::size_t head = 200, tail = 200;
  std::string text;
  for (std::size_t i = 0; i < trace_.size(); ++i) {
    if (trace_.size() > head + tail && i == head) {
      text += "  ... " + std::to_string(trace_.size() - head - tail) + " steps more ...\n";
      i = trace_.size() - tail;
    }
    const Event& e = trace_[i];
    const Task& t = *tasks_[static_cast<std::size_t>(e.task)];
    text += "  " + std::to_string(std::chrono::duration_cast<milliseconds>(e.at - kStart).count()) +
            " ms  " + t.name + " " + std::to_string(t.id) + " " +
            (e.timeout ? "times out in its wait" : kinds[static_cast<int>(e.kind)]) +
            std::string(e.on);
    if (e.preempted >= 0) {
      const Task& p = *tasks_[static_cast<std::size_t>(e.preempted)];
      text += "  (preempting " + p.name + " " + std::to_string(p.id) + ")";
    }
    text += "\n";
  }
  return text;
}

constexpr uid_t kOne = 46001;
constexpr uid_t kOther = 46002;
constexpr uid_t kThird = 46003;

// A shortage: the first starts fail (the cap comes down to what is
// taken), then threads start with few tasks spare (it comes back part of
// the way), then all are free (it must come back whole), while peers of
// one user come and one of another.  A crowd with every task free, two
// users filling the cap of 3 with three workers.  A thread start that
// fails, and one that starts with few tasks spare just as a connection
// ends: the return must count what is held at its moment.  Two
// connections that end just as a third's worker cannot start: one of
// their workers may look for room to wait in accept4 as the cap comes
// down, and the other be in accept4 already.  And one user that comes
// once more than its share allows, and once more after its first
// connections have ended (their workers wait in accept4 or for a
// hand-off).
const Config kConfigs[] = {
    {"a shortage of tasks",
     false,
     {{Action::connect, kOne},
      {Action::connect, kOne},
      {Action::awaitLowered},
      {Action::threadsStart},
      {Action::connect, kOne},
      {Action::sleep, 0, milliseconds(1000)},
      {Action::allTasksFree},
      {Action::connect, kOther}},
     2},
    {"a crowd of two users",
     true,
     {{Action::connect, kOne}, {Action::connect, kOne}, {Action::connect, kOther}},
     1},
    {"a return while a connection ends",
     true,
     {{Action::connect, kOne},
      {Action::sleep, 0, milliseconds(25)},
      {Action::tasksRunOut},
      {Action::connect, kOther},
      {Action::sleep, 0, milliseconds(50)},
      {Action::threadsStart},
      {Action::sleep, 0, milliseconds(1000)},
      {Action::allTasksFree}},
     1},
    {"a cap lowered as workers look for room",
     true,
     {{Action::connect, kOne},
      {Action::connect, kOther},
      {Action::sleep, 0, milliseconds(50)},
      {Action::tasksRunOut},
      {Action::sleep, 0, milliseconds(50)},
      {Action::connect, kThird},
      {Action::sleep, 0, milliseconds(100)},
      {Action::threadsStart},
      {Action::sleep, 0, milliseconds(1000)},
      {Action::allTasksFree}},
     2},
    {"one user past its share",
     true,
     {{Action::connect, kOne},
      {Action::connect, kOne},
      {Action::connect, kOne},
      {Action::sleep, 0, milliseconds(150)},
      {Action::connect, kOne}},
     2},
};

TEST(AcceptPathCheck, EveryOrderOfSmallConfigurationsHolds) {
  std::optional<int> preemptions;
  if (const char* set = std::getenv("VARDOK_CHECK_PREEMPTIONS"))  // NOLINT(concurrency-mt-unsafe)
    preemptions = static_cast<int>(std::strtol(set, nullptr, 10));
  // The log lines of thousands of runs go nowhere.
  UniqueFd savedErr(::dup(2));
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(savedErr.valid() && null.valid());
  const char* only = std::getenv("VARDOK_CHECK_ONLY");  // NOLINT(concurrency-mt-unsafe)
  for (const Config& config : kConfigs) {
    if (only != nullptr && std::string(config.name).find(only) == std::string::npos) continue;
    const int bound = preemptions.value_or(config.preemptions);
    std::vector<Choice> prefix;
    std::size_t runs = 0, steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      (void)::dup2(null.get(), 2);
      auto s = std::make_unique<Scheduler>(config, prefix, bound);
      installAcceptWaits(s.get());
      const bool ok = s->run();
      installAcceptWaits(nullptr);
      (void)::dup2(savedErr.get(), 2);
      ++runs;
      steps += s->steps();
      if (!ok) {
        // The threads of the run wait where they are: the report ends the
        // process.
        std::string order;
        for (const Choice& c : s->choices()) order += std::to_string(c.taken);
        if (order.size() > 400)
          order = order.substr(0, 200) + "..." + order.substr(order.size() - 200);
        (void)std::fprintf(stderr, "%s, after %zu orders: %s\n  the choices: %s\n  the steps:\n%s",
                           config.name, runs, s->failure().c_str(), order.c_str(),
                           s->trace().c_str());
        (void)std::fflush(stderr);
        std::_Exit(1);
      }
      // The next order: the last choice with an alternative left, taken.
      prefix = s->choices();
      while (!prefix.empty() && prefix.back().taken + 1 >= prefix.back().options) prefix.pop_back();
      if (prefix.empty()) break;
      ++prefix.back().taken;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)std::printf("  %s: %zu orders (%zu steps) with at most %d preemption%s, in %.1f s\n",
                      config.name, runs, steps, bound, bound == 1 ? "" : "s", secs);
    (void)std::fflush(stdout);
  }
}

}  // namespace
}  // namespace vardok
