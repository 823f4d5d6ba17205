// The load generator's pieces: the client-side loads and the baseline
// server they are compared against.
//
//   ExchangeFigures real = runExchange({.path = "/tmp/vardok-test.sock", .clients = 64});
//
// Every load is bounded twice, by time (`seconds`) and by count
// (`perClient`), and stops by itself at whichever comes first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vardok::bench {

struct LoadPlan {
  std::string path;                 // the server's socket
  std::size_t clients = 1;          // concurrent connections
  double seconds = 3.0;             // the load stops after this long ...
  std::size_t perClient = 1000000;  // ... or after this many rounds per client
  bool oneConnection = false;       // exchanges: each client's rounds on one connection
};

struct ExchangeFigures {
  std::size_t exchanges = 0;  // completed five-request exchanges
  std::size_t failures = 0;   // exchanges that failed or got an unexpected reply
  double seconds = 0;
  double p50us = 0;
  double p99us = 0;
  double serverCpu = 0;  // seconds of CPU the server spent during the run
  double perSecond() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
};

struct PingFigures {
  std::size_t roundTrips = 0;
  std::size_t failures = 0;  // connections that failed
  double seconds = 0;
  double serverCpu = 0;  // seconds of CPU the server spent during the run
  double perSecond() const { return seconds > 0 ? static_cast<double>(roundTrips) / seconds : 0; }
};

// What /proc/<pid>/status says about the server's memory and threads.
struct ProcFigures {
  std::size_t rssKiB = 0;
  std::size_t threads = 0;
};

struct HoldFigures {
  std::size_t held = 0;      // connections open with their exchange complete
  std::size_t failures = 0;  // connections that could not be opened or completed
  double seconds = 0;        // time to open them all
  ProcFigures before;        // the server with none of them open
  ProcFigures during;        // the server with all of them open
};

ExchangeFigures runExchange(const LoadPlan& plan);
PingFigures runPingPong(const LoadPlan& plan);
// Opens plan.clients connections, one after another, and samples `pid`
// before and while all are held.  All are closed before it returns.
HoldFigures runHold(const LoadPlan& plan, pid_t pid);

// Reads VmRSS and Threads; zeros when the process cannot be read.
ProcFigures procFigures(pid_t pid);
// User and system CPU seconds of all of the process's threads so far.
double cpuSeconds(pid_t pid);

// The baseline: a server that answers the load with canned replies, using
// the same system calls per message as the real server.  Serves until the
// process ends; returns only when it cannot listen.
int runBaselineServer(const std::string& path);

}  // namespace vardok::bench
