/*
 * Loads a server over a Unix socket and measures the result. The exchange and ping-pong runs start
 * one thread per client; the threads share one deadline, and each fills a worker record of its
 * own, so no lock is needed and the records are merged after the join. The hold run works on the
 * calling thread, keeps its connections open and samples the server through /proc. The serverCpu
 * figures stay zero here: the caller takes cpuSeconds before and after a run and fills in the
 * difference.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "client/client.h"
#include "platform/io.h"
#include "protocol/stream.h"

namespace vardok::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The one secret every exchange writes, so that after the first exchange
// every write is a verification.
constexpr std::string_view loadSecret = "0123456789abcdef0123456789abcdef";

// The client's five requests and the reply type each must get.
struct Round {
  Message request;
  std::uint8_t reply;
};

// Requests and reply types are paired by index, so the reply list must keep the order of
// client::exchange.
std::array<Round, 5> exchangeRounds() {
  const std::array<client::Step, 5> steps = client::exchange(loadSecret);
  constexpr std::uint8_t replies[5] = {Rversion, Rauth, Rwrite, Rread, Rattach};
  std::array<Round, 5> rounds;
  for (std::size_t i = 0; i < steps.size(); ++i) rounds[i] = Round{steps[i].request, replies[i]};
  return rounds;
}

UniqueFd dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, which leaves room for the terminating zero
  // that the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // A full backlog under load is worth another try; anything else is a failure.
    if (errno != EINTR && errno != EAGAIN) return UniqueFd();
  }
}

// The tag must match as well as the type, so an error reply or an answer to another request counts
// as a failure.
bool roundTrip(Stream& s, const Message& req, std::uint8_t expected) {
  if (!writeMessage(s, req)) return false;
  Result<Message> reply = readMessage(s);
  return reply && reply.value().type == expected && reply.value().tag == req.tag;
}

bool exchangeOn(int fd, const std::array<Round, 5>& rounds) {
  FdStream s(fd);
  for (const Round& r : rounds) {
    if (!roundTrip(s, r.request, r.reply)) return false;
  }
  return true;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Latencies are kept for successful exchanges only, so their number is also the count of completed
// exchanges.
struct ExchangeWorker {
  std::vector<double> latenciesUs;
  std::size_t failures = 0;
};

// One connection per exchange, or (plan.oneConnection) one for all of a
// client's exchanges, the steady state of a long-lived connection.
void exchangeLoop(const LoadPlan& plan, Clock::time_point deadline, ExchangeWorker& w) {
  const std::array<Round, 5> rounds = exchangeRounds();
  // Reserving up front keeps reallocation out of the measured loop, and the cap of 1048576 entries
  // bounds the memory when perClient is huge. The default of 1000000 fits below it.
  w.latenciesUs.reserve(std::min<std::size_t>(plan.perClient, 1u << 20));
  UniqueFd kept = plan.oneConnection ? dial(plan.path) : UniqueFd();
  for (std::size_t i = 0; i < plan.perClient && Clock::now() < deadline; ++i) {
    // The clock starts before dial, so with one connection per exchange the latency includes
    // connecting and closing.
    const Clock::time_point start = Clock::now();
    UniqueFd fd = plan.oneConnection ? UniqueFd() : dial(plan.path);
    const int on = plan.oneConnection ? kept.get() : fd.get();
    const bool ok = on >= 0 && exchangeOn(on, rounds);
    fd.reset();
    if (!ok) {
      ++w.failures;
      if (plan.oneConnection) return;  // the connection is gone
      continue;
    }
    w.latenciesUs.push_back(secondsSince(start) * 1e6);
  }
}

// Needs ascending input. The position is rounded down: with 10 values, q 0.99 gives 8.91 and picks
// index 8, the second largest.
double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

template <class Worker, class Loop>
double runWorkers(const LoadPlan& plan, std::vector<Worker>& workers, Loop loop) {
  // Sized before any thread starts, because the threads hold references to the elements and a
  // later resize could move them.
  workers.resize(plan.clients);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(plan.seconds));
  std::vector<std::thread> threads;
  threads.reserve(plan.clients);
  for (Worker& w : workers)
    threads.emplace_back([&plan, deadline, &w, loop] { loop(plan, deadline, w); });
  // Only after the join may the caller read the worker records. The time returned therefore
  // includes rounds that were still running at the deadline.
  for (std::thread& t : threads) t.join();
  return secondsSince(start);
}

struct PingWorker {
  std::size_t roundTrips = 0;
  bool failed = false;
};

void pingLoop(const LoadPlan& plan, Clock::time_point deadline, PingWorker& w) {
  UniqueFd fd = dial(plan.path);
  if (!fd.valid()) {
    w.failed = true;
    return;
  }
  FdStream s(fd.get());
  const Message version = exchangeRounds()[0].request;
  // The clock is read once per batch so that it does not weigh on a round trip.
  constexpr std::size_t batch = 64;
  // The last batch is cut to what is left, so that a counted run (the
  // instructions per round trip) makes exactly `perClient` round trips.
  while (w.roundTrips < plan.perClient && Clock::now() < deadline) {
    // With perClient 100 the batches are 64 and then 36.
    const std::size_t n = std::min(batch, plan.perClient - w.roundTrips);
    for (std::size_t i = 0; i < n; ++i) {
      if (!roundTrip(s, version, Rversion)) {
        w.failed = true;
        return;
      }
    }
    // Counted per finished batch; a failure inside a batch returns before its round trips are
    // added.
    w.roundTrips += n;
  }
}

// Returns 0 when the line has another key. Otherwise strtoull skips the blanks after the key and
// stops at the unit, so "VmRSS:  1234 kB" gives 1234.
std::size_t statusField(const std::string& line, std::string_view key) {
  if (line.compare(0, key.size(), key) != 0) return 0;
  return static_cast<std::size_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10));
}

}  // namespace

ExchangeFigures runExchange(const LoadPlan& plan) {
  std::vector<ExchangeWorker> workers;
  ExchangeFigures f;
  f.seconds = runWorkers(plan, workers, exchangeLoop);
  std::vector<double> all;
  for (ExchangeWorker& w : workers) {
    f.failures += w.failures;
    all.insert(all.end(), w.latenciesUs.begin(), w.latenciesUs.end());
  }
  // Percentiles are taken over the latencies of all clients together, not averaged per client.
  std::sort(all.begin(), all.end());
  f.exchanges = all.size();
  f.p50us = percentile(all, 0.50);
  f.p99us = percentile(all, 0.99);
  return f;
}

PingFigures runPingPong(const LoadPlan& plan) {
  std::vector<PingWorker> workers;
  PingFigures f;
  f.seconds = runWorkers(plan, workers, pingLoop);
  for (const PingWorker& w : workers) {
    f.roundTrips += w.roundTrips;
    f.failures += w.failed ? 1 : 0;
  }
  return f;
}

HoldFigures runHold(const LoadPlan& plan, pid_t pid) {
  HoldFigures f;
  f.before = procFigures(pid);
  const std::array<Round, 5> rounds = exchangeRounds();
  std::vector<UniqueFd> held;
  held.reserve(plan.clients);
  const Clock::time_point start = Clock::now();
  // Clients not reached before time runs out count neither as held nor as failures, so held can be
  // below plan.clients with no failure.
  for (std::size_t i = 0; i < plan.clients && secondsSince(start) < plan.seconds; ++i) {
    UniqueFd fd = dial(plan.path);
    if (fd.valid() && exchangeOn(fd.get(), rounds)) {
      held.push_back(std::move(fd));
    } else {
      ++f.failures;
    }
  }
  // Taken before the pause below, so that settling does not count as opening time.
  f.seconds = secondsSince(start);
  f.held = held.size();
  // Let the last connection threads settle into their blocking read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must be sampled while the vector of descriptors is in scope, since leaving the function closes
  // them.
  f.during = procFigures(pid);
  return f;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Searching from the end also copes with a ')' inside the name. In "42 (a b) S 1" it is at index
  // 7, and skipping two characters lands on the state, "S".
  const std::size_t close = all.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both fields count clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Zero means that the line has another key, so a value already found is not overwritten.
    if (std::size_t v = statusField(line, "VmRSS:")) f.rssKiB = v;
    if (std::size_t v = statusField(line, "Threads:")) f.threads = v;
  }
  return f;
}

}  // namespace vardok::bench
