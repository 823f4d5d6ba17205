// The load generator: runs one load against the real server and against
// the baseline server, and prints both figures and their ratio.
//
//   loadgen exchange --clients 64 --seconds 3      exchanges/s, p50, p99
//   loadgen session --clients 1                     the same, each client on one connection
//   loadgen pingpong --clients 1                    Tversion round trips/s
//   loadgen hold --clients 10000 --server-pid PID   memory and threads held
//   loadgen baseline --path /tmp/x.sock             only the baseline server
//
// With --server-pid the baseline runs on the same cores as the real server.
//
// The baseline runs as a child process of its own (standard output to
// /dev/null), so that its memory and threads are measured as the real
// server's are.  It dies with the load generator.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "platform/io.h"
#include "server/limits.h"

namespace vardok::bench {
namespace {

struct Options {
  std::string mode;
  std::string server = "/tmp/vardok-test.sock";
  std::string baseline = "/tmp/vardok-baseline.sock";
  LoadPlan plan;
  int rounds = 5;       // the median of this many runs of each
  pid_t serverPid = 0;  // the real server: whose memory and CPU to read
  pid_t basePid = 0;    // the baseline server, once started
  bool clientsGiven = false;
};

// The baseline server lives at most this long, whatever happens to us.
constexpr unsigned baselineLifetimeSeconds = 900;

[[noreturn]] void usage() {
  (void)std::fprintf(
      stderr,
      "usage: loadgen exchange|session|pingpong|hold|baseline [--clients N] [--seconds S]\n"
      "               [--per-client N] [--rounds N] [--server PATH]\n"
      "               [--baseline PATH] [--server-pid PID] [--path PATH]\n");
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): only while the options are read, one thread
}

bool parseOption(Options& o, const std::string& key, const char* v) {
  if (key == "--clients") {
    o.plan.clients = std::strtoul(v, nullptr, 10);
    o.clientsGiven = true;
  } else if (key == "--seconds") {
    o.plan.seconds = std::strtod(v, nullptr);
  } else if (key == "--per-client") {
    o.plan.perClient = std::strtoul(v, nullptr, 10);
  } else if (key == "--rounds") {
    o.rounds = static_cast<int>(std::strtol(v, nullptr, 10));
  } else if (key == "--server") {
    o.server = v;
  } else if (key == "--baseline" || key == "--path") {
    o.baseline = v;
  } else if (key == "--server-pid") {
    o.serverPid = static_cast<pid_t>(std::strtol(v, nullptr, 10));
  } else {
    return false;
  }
  return true;
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc || !parseOption(o, argv[i], argv[i + 1])) usage();
  }
  if (!o.clientsGiven) o.plan.clients = o.mode == "exchange" ? 64 : o.mode == "hold" ? 10000 : 1;
  o.plan.oneConnection = o.mode == "session";
  if (o.plan.clients == 0 || o.rounds < 1 || o.plan.seconds <= 0) usage();
  return o;
}

// Ten thousand connections need more descriptors than the usual soft limit.
void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit");
}

bool canConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The baseline gets the cores of the real server (when it is known), so
// that both are measured on the same share of the machine.
void shareCores(pid_t serverPid) {
  cpu_set_t cores;
  if (serverPid <= 0 || ::sched_getaffinity(serverPid, sizeof cores, &cores) != 0) return;
  (void)::sched_setaffinity(0, sizeof cores, &cores);
}

[[noreturn]] void execBaseline(const std::string& path, pid_t serverPid) {
  shareCores(serverPid);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) _exit(127);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::execl("/proc/self/exe", "loadgen", "baseline", "--path", path.c_str(), nullptr);
  _exit(127);
}

// Starts the baseline server and waits (at most five seconds) until it
// accepts connections.  Returns its pid, or 0.
pid_t startBaseline(const std::string& path, pid_t serverPid) {
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) execBaseline(path, serverPid);
  for (int i = 0; i < 500; ++i) {
    if (canConnect(path)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

void stopBaseline(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vardok::bench

namespace vardok::bench {
namespace {

LoadPlan against(const Options& o, const std::string& path) {
  LoadPlan s = o.plan;
  s.path = path;
  return s;
}

// Server CPU microseconds per unit of work, 0 when unknown.
double cpuPer(double cpuSeconds, std::size_t units) {
  return units > 0 ? cpuSeconds * 1e6 / static_cast<double>(units) : 0;
}

void printExchange(const char* who, const ExchangeFigures& f) {
  std::printf(
      "  %-8s %10.0f exchanges/s  p50 %7.1f us  p99 %8.1f us  failures %zu  (%zu in %.2f s)"
      "  server CPU %.1f us/exchange\n",
      who, f.perSecond(), f.p50us, f.p99us, f.failures, f.exchanges, f.seconds,
      cpuPer(f.serverCpu, f.exchanges));
}

// The run with the median rate: one busy moment elsewhere on the machine
// moves it less than it moves the best or the mean.
template <class Figures>
Figures median(std::vector<Figures> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.perSecond() < b.perSecond(); });
  return runs[runs.size() / 2];
}

// How far the fastest run lies above the slowest, in per cent of it.
double spread(double lo, double hi) { return lo > 0 ? (hi - lo) * 100 / lo : 0; }

// What the alternating runs found: each side's median run, and the ratio
// real/baseline taken round by round, where both ran within one stretch of
// the machine's load, of which the median is the figure.
template <class Figures>
struct Compared {
  Figures real;
  Figures base;
  double ratio = 0;    // the median of the per-round ratios
  double ratioLo = 0;  // their smallest and largest
  double ratioHi = 0;
  double realLo = 0;  // each side's slowest and fastest run, per second
  double realHi = 0;
  double baseLo = 0;
  double baseHi = 0;
};

template <class T>
T middle(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// o.rounds rounds, each one run against either server, alternating which
// goes first, so that both see the same changes in the machine's load.
// Only one server is loaded at a time.
template <class Figures, class Run, class Print>
Compared<Figures> alternate(const Options& o, Run run, Print print) {
  std::vector<Figures> reals, bases;
  std::vector<double> ratios;
  for (int i = 0; i < o.rounds; ++i) {
    double rate[2] = {0, 0};  // real, baseline
    for (int k = 0; k < 2; ++k) {
      const bool isReal = (i + k) % 2 == 0;
      const pid_t pid = isReal ? o.serverPid : o.basePid;
      const double cpu = pid > 0 ? cpuSeconds(pid) : 0;
      Figures f = run(against(o, isReal ? o.server : o.baseline));
      if (pid > 0) f.serverCpu = cpuSeconds(pid) - cpu;
      print(isReal ? "real" : "baseline", f);
      rate[isReal ? 0 : 1] = f.perSecond();
      (isReal ? reals : bases).push_back(f);
    }
    ratios.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0);
  }
  Compared<Figures> c;
  c.real = median(reals);
  c.base = median(bases);
  c.ratio = middle(ratios);
  c.ratioLo = *std::min_element(ratios.begin(), ratios.end());
  c.ratioHi = *std::max_element(ratios.begin(), ratios.end());
  const auto byRate = [](const Figures& a, const Figures& b) {
    return a.perSecond() < b.perSecond();
  };
  c.realLo = std::min_element(reals.begin(), reals.end(), byRate)->perSecond();
  c.realHi = std::max_element(reals.begin(), reals.end(), byRate)->perSecond();
  c.baseLo = std::min_element(bases.begin(), bases.end(), byRate)->perSecond();
  c.baseHi = std::max_element(bases.begin(), bases.end(), byRate)->perSecond();
  std::printf(
      "  %d rounds: real/baseline per round median %.3f (%.2f-%.2f); real %.0f-%.0f/s "
      "(spread %.0f %%), baseline %.0f-%.0f/s (spread %.0f %%)\n",
      o.rounds, c.ratio, c.ratioLo, c.ratioHi, c.realLo, c.realHi, spread(c.realLo, c.realHi),
      c.baseLo, c.baseHi, spread(c.baseLo, c.baseHi));
  return c;
}

int exchangeMode(const Options& o) {
  const Compared<ExchangeFigures> c = alternate<ExchangeFigures>(o, runExchange, printExchange);
  const ExchangeFigures& real = c.real;
  const ExchangeFigures& base = c.base;
  std::printf(
      "| %s, %zu client(s) | exchanges/s | %.0f (p50 %.0f us, p99 %.0f us) | %.0f "
      "(p50 %.0f us, p99 %.0f us) | %.2f (%.2f-%.2f) | failures %zu / %zu; server CPU %.1f / "
      "%.1f us per exchange; median of %d per-round ratios |\n",
      o.mode.c_str(), o.plan.clients, real.perSecond(), real.p50us, real.p99us, base.perSecond(),
      base.p50us, base.p99us, c.ratio, c.ratioLo, c.ratioHi, real.failures, base.failures,
      cpuPer(real.serverCpu, real.exchanges), cpuPer(base.serverCpu, base.exchanges), o.rounds);
  return real.failures + base.failures == 0 ? 0 : 1;
}

void printPing(const char* who, const PingFigures& f) {
  std::printf(
      "  %-8s %10.0f round trips/s  failures %zu  (%zu in %.2f s)  server CPU %.2f us/round trip\n",
      who, f.perSecond(), f.failures, f.roundTrips, f.seconds, cpuPer(f.serverCpu, f.roundTrips));
}

int pingMode(const Options& o) {
  const Compared<PingFigures> c = alternate<PingFigures>(o, runPingPong, printPing);
  const PingFigures& real = c.real;
  const PingFigures& base = c.base;
  std::printf(
      "| pingpong, %zu connection(s) | Tversion round trips/s | %.0f | %.0f | %.2f (%.2f-%.2f) | "
      "failures %zu / %zu; server CPU %.2f / %.2f us per round trip; median of %d per-round "
      "ratios |\n",
      o.plan.clients, real.perSecond(), base.perSecond(), c.ratio, c.ratioLo, c.ratioHi,
      real.failures, base.failures, cpuPer(real.serverCpu, real.roundTrips),
      cpuPer(base.serverCpu, base.roundTrips), o.rounds);
  return real.failures + base.failures == 0 ? 0 : 1;
}

// What the held connections added to the server's RSS, per connection: the
// server's own start-up memory is not a connection's.
double perConnection(const HoldFigures& f) {
  if (f.held == 0 || f.during.rssKiB < f.before.rssKiB) return 0;
  return static_cast<double>(f.during.rssKiB - f.before.rssKiB) / static_cast<double>(f.held);
}

void printHold(const char* who, const HoldFigures& f) {
  std::printf(
      "  %-8s held %zu (failures %zu) in %.2f s; RSS %zu -> %zu KiB, threads %zu -> %zu; "
      "%.1f KiB per connection\n",
      who, f.held, f.failures, f.seconds, f.before.rssKiB, f.during.rssKiB, f.before.threads,
      f.during.threads, perConnection(f));
}

int holdMode(const Options& o, pid_t basePid) {
  if (o.serverPid <= 0) {
    (void)std::fprintf(stderr, "hold needs --server-pid\n");
    return 2;
  }
  LoadPlan s = against(o, o.server);
  s.seconds = std::max(s.seconds, 180.0);  // opening ten thousand takes a while
  const HoldFigures real = runHold(s, o.serverPid);
  printHold("real", real);
  // The RSS is only what the process itself holds; the cap counts the
  // whole cost of a connection, the kernel's memory included.
  std::printf("  the connection cap counts %zu KiB per connection (RSS above: %.1f KiB)\n",
              vardok::connectionCostBytes >> 10, perConnection(real));
  // The real server's connections must be gone before the baseline's open.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.path = o.baseline;
  const HoldFigures base = runHold(s, basePid);
  printHold("baseline", base);
  const double ratio = perConnection(base) > 0 ? perConnection(real) / perConnection(base) : 0;
  std::printf(
      "| hold, %zu connections | RSS KiB per held connection (threads) | %.1f (%zu, %zu held) "
      "| %.1f (%zu, %zu held) | %.2f | failures %zu / %zu |\n",
      o.plan.clients, perConnection(real), real.during.threads, real.held, perConnection(base),
      base.during.threads, base.held, ratio, real.failures, base.failures);
  return real.failures + base.failures == 0 && real.held == o.plan.clients ? 0 : 1;
}

int runMode(Options& o) {
  const pid_t base = startBaseline(o.baseline, o.serverPid);
  o.basePid = base;
  if (base == 0) {
    (void)std::fprintf(stderr, "the baseline server did not start on %s\n", o.baseline.c_str());
    return 2;
  }
  int rc = 2;
  if (o.mode == "exchange" || o.mode == "session") rc = exchangeMode(o);
  if (o.mode == "pingpong") rc = pingMode(o);
  if (o.mode == "hold") rc = holdMode(o, base);
  stopBaseline(base);
  (void)::unlink(o.baseline.c_str());
  return rc;
}

}  // namespace
}  // namespace vardok::bench

int main(int argc, char** argv) {
  using namespace vardok::bench;
  Options o = parse(argc, argv);
  raiseFileLimit();
  if (o.mode == "baseline") {
    ::alarm(baselineLifetimeSeconds);
    return runBaselineServer(o.baseline);
  }
  if (o.mode != "exchange" && o.mode != "session" && o.mode != "pingpong" && o.mode != "hold")
    usage();
  (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!canConnect(o.server)) {
    (void)std::fprintf(stderr, "no server at %s\n", o.server.c_str());
    return 2;
  }
  return runMode(o);
}
