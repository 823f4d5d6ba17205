// The built server as a child of a test on the real socket path (the test
// isolates itself first, see isolation.h), and client connections to it
// driven with the codec.
//
// The server's standard output and standard error go to files of the test
// process's scratch folder (isolation.h), so that a flood of console lines can never stall it on a
// full pipe.  It can be started through another command (a fault injector,
// a user or limit switch), which must exec the server in its own process.
//
//   ServerProcess server;  // or ServerProcess({.command = {"fiu-run", "-x"}})
//   ASSERT_TRUE(server.waitUntilListening()) << server.err();
//   Conn c;
//   std::string token = c.exchange("secret");  // 33 bytes, or "!" and the refusal
//
// Tests that attack the server start it through the fixture of
// server_under_attack.h.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "protocol/message.h"
#include "protocol/result.h"

namespace vardok::test {

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);
// How often `needle` occurs in `text`.
int countOf(const std::string& text, const std::string& needle);

struct ServerOptions {
  rlim_t nofile = 0;                 // RLIMIT_NOFILE set before exec; 0: inherited
  std::vector<std::string> command;  // run as `command... server`; empty: the server itself
  bool console = true;               // false: standard output goes to /dev/null
  // "NAME=value" entries that replace or join the test's own environment.
  std::vector<std::string> env{};
  // Resource limits (RLIMIT_AS, RLIMIT_NPROC, ...) set, soft and hard, before exec.
  std::vector<std::pair<int, rlim_t>> limits{};
  std::string program{};  // the server to run; empty: the built server
};

// The server child, killed and reaped at the end.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(outPath_); }
  std::string err() const { return slurp(errPath_); }
  // False once the server has ended; its end is then kept (see ended()).
  bool running() const;
  // Whether and how the server ended ("exited with status N", "killed by
  // signal N"), and the last of its standard error: for the messages of
  // failed checks.
  std::string ended() const;
  // Waits until `done` holds for (stdout, stderr); false after `deadline`
  // or when the server has ended.
  template <class F>
  bool waitFor(F done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (done(out(), err())) return true;
      if (std::chrono::steady_clock::now() > end || !running()) return done(out(), err());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits until standard output / standard error holds `text` `n` times.
  bool waitForOut(const std::string& text, int n = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  bool waitForErr(const std::string& text, int n = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // The complete lines written so far, without their newlines.
  std::vector<std::string> outLines() const;
  std::vector<std::string> errLines() const;
  // Waits for the start lines, or without a console until a connection is
  // accepted.
  bool waitUntilListening();
  // A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
  long statusKiB(const std::string& field) const;
  long rssKiB() const { return statusKiB("VmRSS"); }
  long peakRssKiB() const { return statusKiB("VmHWM"); }
  // VmRSS once memory the server let go has gone back: polls it until it
  // is at most `bound` KiB, or until it has not fallen for 2 s (what
  // is left stays), or until `deadline`.  The server says nothing when it
  // frees, so the figure itself is what is waited on.
  long settledRssKiB(long bound,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // User plus system CPU time so far, in clock ticks.
  long cpuTicks() const;

 private:
  pid_t pid_ = -1;
  bool console_ = true;
  std::string outPath_;  // the server's standard output and error, in the scratch folder
  std::string errPath_;
  // The wait status once the server has been reaped: its pid may then be
  // another process's, so it is never signalled again.
  mutable std::optional<int> waitStatus_;
};

// One client connection to the fixed path, driven with the codec.
class Conn {
 public:
  Conn();
  // One that binds `name` first, as a peer that names itself: an abstract
  // name written with "@" for its first zero byte, or a path.
  explicit Conn(const std::string& name);
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  bool send(const Bytes& b);
  Result<Message> call(const Message& m);
  // The first two steps of the client's exchange.
  bool open();
  // Writes `secret` and, when accepted, reads the token and attaches: the
  // token, or the Rerror text or failure prefixed with "!".
  std::string authenticate(const std::string& secret);
  std::string exchange(const std::string& secret) {
    return open() ? authenticate(secret) : "!open";
  }
  // True when the server closes the connection (its read sees the end).
  bool closedByServer(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True once the server has read every byte sent on this connection (none
  // is left queued on the socket); false after `deadline`.
  bool readByServer(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

}  // namespace vardok::test
