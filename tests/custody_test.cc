// Custody of the secret against a local attacker, on the built programs:
// a process of the programs' own user reads neither one's memory, a crash
// leaves no core file behind, and the server's memory, read whole as root
// once every connection has ended, holds the stored secret and the token
// once each and no secret that it refused.  A program that takes no such
// care (support/secret_holder.cc) fails every one of these checks, so
// that each check is seen able to fail.
//
// Both programs run as another user (setpriv) in a private /tmp, which
// needs root; without root the tests are skipped.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/secret.h"
#include "protocol/codec.h"
#include "protocol/error.h"
#include "protocol/stream.h"
#include "tests/support/child_process.h"
#include "tests/support/exchange.h"
#include "tests/support/isolation.h"
#include "tests/support/needs.h"
#include "tests/support/server_process.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::Conn;

constexpr const char* kPath = "/tmp/vardok-test.sock";
constexpr uid_t kUser = 54321;  // the programs' user, and the attacker's
// Where the children's core files land: their working folder, theirs alone.
std::string coresDir() { return test::scratchDir() + "/cores"; }

// Regions larger than this are the sanitizers' shadow memory, which holds
// no byte of the program's own; no secret (16 MiB at most) or heap of ours
// comes near it.
constexpr std::uint64_t kLargestRegion = std::uint64_t{1} << 30;

std::vector<std::string> asUser(const std::string& program, std::vector<std::string> args = {}) {
  std::vector<std::string> words = {"--reuid=" + std::to_string(kUser),
                                    "--regid=" + std::to_string(kUser), "--clear-groups", "--",
                                    program};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

Result<ChildProcess, std::string> startAsUser(const std::string& program,
                                              std::vector<std::string> args = {}) {
  return ChildProcess::start("/usr/bin/setpriv", asUser(program, std::move(args)));
}

// A copy of a built program that the programs' user can run wherever the
// build tree lies, root's own 0700 home included.
std::string reachable(const char* program) { return test::copyForAnotherUser(program); }

struct Region {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The readable regions of `pid`'s memory, from /proc/PID/maps.
std::vector<Region> readableRegions(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<Region> out;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || perms.empty() || perms[0] != 'r') continue;
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                   std::stoull(range.substr(dash + 1), nullptr, 16)});
  }
  return out;
}

// Counts each needle in `text`, leaving out the matches that lie wholly in
// its first `seen` bytes (counted with the bytes before).
void countIn(std::string_view text, std::size_t seen, const std::vector<std::string>& needles,
             std::vector<int>& counts) {
  for (std::size_t i = 0; i < needles.size(); ++i) {
    for (std::size_t at = text.find(needles[i]); at != std::string_view::npos;
         at = text.find(needles[i], at + 1))
      if (at + needles[i].size() > seen) ++counts[i];
  }
}

// How often each needle occurs in the whole readable memory of `pid`, read
// through /proc/PID/mem (as root, which may read any process).  Regions the
// kernel will not hand out ([vvar]) are passed over.
std::vector<int> countInMemory(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<int> counts(needles.size(), 0);
  UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(mem.valid()) << errnoText(errno);
  std::size_t longest = 1;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  constexpr std::size_t chunk = std::size_t{1} << 20;
  std::string window;
  for (const Region& r : readableRegions(pid)) {
    if (r.end - r.begin > kLargestRegion) continue;
    window.clear();
    for (std::uint64_t at = r.begin; at < r.end;) {
      // The last bytes of the window before, so that a match across two
      // reads is found; none of it counted twice.
      const std::size_t carried = std::min(window.size(), longest - 1);
      window.erase(0, window.size() - carried);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, r.end - at));
      window.resize(carried + want);
      const ssize_t n = ::pread(mem.get(), window.data() + carried, want, static_cast<off_t>(at));
      if (n <= 0) break;
      window.resize(carried + static_cast<std::size_t>(n));
      countIn(window, carried, needles, counts);
      at += static_cast<std::uint64_t>(n);
    }
  }
  return counts;
}

// Bytes sought in a process's memory, and how often they must be there.
struct Sought {
  std::string what;  // for the failure message
  std::string bytes;
  int times = 0;
};

// Seeks `bytes`, and three halves of them (the first, the middle, the
// last) as well when they are long enough not to turn up by chance: the allocator writes over the
// first bytes of a block that is given back to it, and a message may have been held in two buffers,
// its head in one and the rest in another.
void seek(std::vector<Sought>& list, const std::string& what, const std::string& bytes, int times) {
  const std::string name = what + " (" + std::to_string(bytes.size()) + " bytes)";
  list.push_back({name, bytes, times});
  if (bytes.size() < 24) return;
  const std::size_t half = bytes.size() / 2;
  for (const std::size_t from : {std::size_t{0}, half / 2, bytes.size() - half})
    list.push_back(
        {name + ", half from byte " + std::to_string(from), bytes.substr(from, half), times});
}

void expectFound(pid_t pid, const std::vector<Sought>& list) {
  std::vector<std::string> needles;
  needles.reserve(list.size());
  for (const Sought& s : list) needles.push_back(s.bytes);
  const std::vector<int> counts = countInMemory(pid, needles);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(counts[i], list[i].times) << list[i].what;
}

// The amount of `pid`'s memory locked against swap (VmLck), in KiB.
long lockedKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether the process waits in read(2), by the system call the kernel
// shows it in.
bool blockedInRead(const ChildProcess& child) {
  std::istringstream call(test::slurp("/proc/" + std::to_string(child.pid()) + "/syscall"));
  long number = -1;
  return call >> number && number == SYS_read;
}

enum class Peek { read, refused, failed };

// What a process of the programs' user, without any privilege, gets when
// it opens the memory of `pid` and reads 16 bytes at the start of a
// readable region.
Peek peekAsUser(pid_t pid) {
  const std::vector<Region> regions = readableRegions(pid);
  if (regions.empty()) return Peek::failed;
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const auto address = static_cast<off_t>(regions.front().begin);
  const pid_t child = ::fork();
  if (child == 0) {  // only async-signal-safe calls from here on
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(3);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t bytes[16];
    if (fd >= 0 && ::pread(fd, bytes, sizeof bytes, address) == sizeof bytes) ::_exit(0);
    ::_exit(errno == EACCES || errno == EPERM ? 1 : 2);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Peek::failed;
  switch (WEXITSTATUS(status)) {
    case 0: return Peek::read;
    case 1: return Peek::refused;
    default: return Peek::failed;
  }
}

int openFiles(pid_t pid) {
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<int>(std::distance(begin(fds), end(fds)));
}

// The files under `dir` (a core, whatever its name) that hold any needle.
std::vector<std::string> filesHolding(const std::string& dir,
                                      const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string text = test::slurp(e.path());
    for (const std::string& n : needles)
      if (text.find(n) != std::string::npos) {
        out.push_back(e.path().filename().string());
        break;
      }
  }
  return out;
}

// Random letters that no program holds by chance.
std::string randomText(std::mt19937_64& rng, std::size_t size) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  std::string s(size, ' ');
  for (char& c : s) c = letters[pick(rng)];
  return s;
}

Message twrite(std::uint16_t tag, std::uint32_t fid, std::string_view data) {
  Message m = test::request(Twrite, tag);
  m.fid = fid;
  m.data.assign(data.begin(), data.end());
  return m;
}

Bytes encoded(const Message& m) {
  Result<Bytes, CodecError> b = encodeMessage(m);
  return b ? b.value() : Bytes{};
}

class Custody : public ::testing::Test {
 protected:
  void SetUp() override {
    VARDOK_SKIP_UNLESS(test::needsOtherUsers("run the programs as another user", {kUser}));
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    if (std::string why = test::isolateSocketPath(); !why.empty()) GTEST_SKIP() << why;
    ::unlink(kPath);
    // A crash of any child writes a core file in its working folder, which
    // its user may write, unless the system hands cores to a program or a
    // folder of its own.
    const std::string pattern = test::slurp("/proc/sys/kernel/core_pattern");
    coresLandHere_ = !pattern.empty() && pattern[0] != '|' && pattern[0] != '/';
    fs::remove_all(coresDir());
    fs::create_directories(coresDir());
    fs::permissions(coresDir(), fs::perms::owner_all);
    ASSERT_EQ(::chown(coresDir().c_str(), kUser, kUser), 0) << errnoText(errno);
    rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0) << errnoText(errno);
    ASSERT_EQ(::chdir(coresDir().c_str()), 0) << errnoText(errno);
#ifdef VARDOK_SANITIZED
    // The sanitizer runtime would turn off core files and catch SIGSEGV
    // itself, and so pass the crash checks for a reason of its own: the
    // children are left the system's way, as a plain build has it.
    // The runtimes are shared libraries that bind their calls lazily, and
    // binding one saves the vector registers on the stack, with whatever
    // piece of the command line they held: bound at start, as the programs
    // bind themselves.  No other thread runs in the test process.
    ::setenv("LD_BIND_NOW", "1", 1);  // NOLINT(concurrency-mt-unsafe)
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* given = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
      const std::string options =
          std::string(given != nullptr ? given : "") + ":disable_coredump=0:handle_segv=0";
      ::setenv(name, options.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    }
#endif
  }

  // The server as the programs' user, listening, the socket open to all.
  ChildProcess startServer() {
    auto started = startAsUser(reachable(VARDOK_SERVER_BIN));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();  // every case needs the server
    }
    ChildProcess server = std::move(started).value();
    EXPECT_TRUE(server.waitForLine("Waiting for connections...")) << server.err();
    EXPECT_EQ(::chmod(kPath, 0777), 0) << errnoText(errno);
    return server;
  }

  // Ends `child` by SIGSEGV and reaps it: what a crash leaves behind.
  static void crash(ChildProcess& child) {
    ASSERT_TRUE(child.signal(SIGSEGV));
    std::optional<ChildProcess::Exit> e = child.wait();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->signal, SIGSEGV);
  }

  // False where the system hands core files to a program or a folder of
  // its own: the checks of core files are then left out.
  bool coresLandHere_ = false;
};

// The stand-in that takes no care: its user reads its memory, the scan
// finds its secret twice (the argument and a copy) and the refused one,
// nothing is locked, and its crash leaves a core file holding the secret.
TEST_F(Custody, AProgramThatTakesNoCareFailsEveryCheck) {
  std::mt19937_64 rng{std::random_device{}()};
  const std::string secret = randomText(rng, 40), refused = randomText(rng, 40);
  auto started = startAsUser(reachable(VARDOK_SECRET_HOLDER_BIN), {secret, refused});
  ASSERT_TRUE(started) << started.error();
  ChildProcess holder = std::move(started).value();
  ASSERT_TRUE(holder.waitForLine("ready")) << holder.err();

  EXPECT_EQ(peekAsUser(holder.pid()), Peek::read);
  const std::vector<int> counts = countInMemory(holder.pid(), {secret, refused});
  EXPECT_GE(counts[0], 2) << "a second copy of the stored secret is found";
  EXPECT_GE(counts[1], 1) << "a refused secret is found";
  EXPECT_EQ(lockedKiB(holder.pid()), 0);
  crash(holder);
  if (coresLandHere_) {
    EXPECT_EQ(filesHolding(coresDir(), {secret}).size(), 1u) << "a core file with the secret";
  }
}

// After one established secret, refused ones of every size and on every
// road (own connections, several on one, several in one write, cut off
// half way), reconnections, clunked and replaced fids, and a token that was
// replaced, with every connection ended: the memory holds the stored secret
// and the token once each, the replaced token and the refused secrets not
// at all, and the stored pages are locked.  Its user cannot read it.
TEST_F(Custody, TheServerKeepsTheSecretAndTokenOnceAndNothingItRefused) {
  ChildProcess server = startServer();
  const int idleFiles = openFiles(server.pid());
  std::mt19937_64 rng{std::random_device{}()};

  // A write of no bytes makes a token but stores no secret: the next write
  // replaces that token.
  Conn empty;
  ASSERT_TRUE(empty.open());
  const std::string replacedToken = empty.authenticate("").substr(0, 32);
  // The first write establishes the secret and is not followed by a read:
  // nothing on its thread has taken the place of what making it left.
  const std::string secret = randomText(rng, 32);
  Conn first;
  ASSERT_TRUE(first.open());
  Result<Message> established = first.call(twrite(2, 1, secret));
  ASSERT_TRUE(established && established.value().type == Rwrite);
  Conn again;
  const std::string token = again.exchange(secret).substr(0, 32);
  ASSERT_EQ(token.size(), 32u) << token;
  ASSERT_NE(token, replacedToken);

  std::vector<std::string> refused;
  for (std::size_t size = 12; size < 51; ++size) refused.push_back(randomText(rng, size));
  refused.push_back(randomText(rng, 100));
  for (const std::size_t size : {19000, 9000, 2000, 300}) refused.push_back(randomText(rng, size));
  std::vector<std::string> cut;  // the part sent of messages cut off half way
  std::size_t next = 0;
  const auto take = [&] { return refused.at(next++); };

  // Each refused on its own connection, the long ones among them.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(Conn().exchange(take()), "!authentication failed");
  for (std::size_t i = 40; i < 42; ++i)
    EXPECT_EQ(Conn().exchange(refused[i]), "!authentication failed");
  // Several on one connection that verifies between them on two fids,
  // then replaces one authenticated fid by a Tauth and clunks the other.
  Conn many;
  ASSERT_TRUE(many.open());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(many.authenticate(take()), "!authentication failed");
  EXPECT_EQ(many.authenticate(secret).substr(0, 32), token);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(many.authenticate(take()), "!authentication failed");
  for (std::size_t i = 42; i < refused.size(); ++i)
    EXPECT_EQ(many.authenticate(refused[i]), "!authentication failed");
  Message auth3 = test::request(Tauth, 8);
  auth3.afid = 3;
  auth3.uname = "agent";
  ASSERT_TRUE(many.call(auth3));
  Result<Message> verified = many.call(twrite(9, 3, secret));
  ASSERT_TRUE(verified && verified.value().type == Rwrite);
  ASSERT_TRUE(many.open());  // a Tauth over authenticated fid 1
  Message clunk = test::request(Tclunk, 10);
  clunk.fid = 3;
  ASSERT_TRUE(many.call(clunk));
  // Several in one write, the first after small messages that leave it
  // across the end of the read-ahead.
  Conn batch;
  ASSERT_TRUE(batch.open());
  Bytes burst;
  for (int i = 0; i < 20; ++i) {
    Bytes small = encoded(test::request(Tclunk, 7));
    burst.insert(burst.end(), small.begin(), small.end());
  }
  const int batched = 15;
  for (int i = 0; i < batched; ++i) {
    Bytes w = encoded(twrite(static_cast<std::uint16_t>(i), 1, take()));
    burst.insert(burst.end(), w.begin(), w.end());
  }
  ASSERT_TRUE(batch.send(burst));
  FdStream replies(batch.fd());
  for (int i = 0; i < 20 + batched; ++i) ASSERT_TRUE(readMessage(replies)) << i;
  // Then one that is the last of its write and runs past the end of the
  // read-ahead: moved to its front, it leaves no copy where it was.
  burst.clear();
  for (int i = 0; i < 14; ++i) {
    Bytes small = encoded(test::request(Tclunk, 7));
    burst.insert(burst.end(), small.begin(), small.end());
  }
  Bytes across = encoded(twrite(99, 1, take()));
  burst.insert(burst.end(), across.begin(), across.end());
  ASSERT_TRUE(batch.send(burst));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(readMessage(replies)) << i;
  // Messages cut off half way: a short one in the read-ahead, a long one in
  // a buffer of its own.
  for (const std::size_t size : {std::size_t{12000}, std::size_t{5000}, std::size_t{100}}) {
    Conn c;
    ASSERT_TRUE(c.open());
    Bytes w = encoded(twrite(2, 1, randomText(rng, size)));
    w.resize(w.size() - 10);
    cut.emplace_back(w.end() - static_cast<std::ptrdiff_t>(size - 10), w.end());
    ASSERT_TRUE(c.send(w));
  }
  ASSERT_EQ(next, std::size_t{40});

  // While connections are still open, every refused secret is gone as soon
  // as it is answered, from the request record and from the read-ahead;
  // the token is in the store and in the authenticated fids left (a
  // clunked or replaced fid keeps no copy), the replaced token in the fid
  // that got it.
  std::vector<Sought> live;
  seek(live, "the stored secret", secret, 1);
  seek(live, "the token", token, 3);  // the store's, and the fids of `first` and `again`
  seek(live, "the token that was replaced", replacedToken, 1);
  for (const std::string& r : refused) seek(live, "a refused secret, connected", r, 0);
  expectFound(server.pid(), live);

  // Every connection ends; the server's threads, idle now, hold on.
  for (Conn* c : {&empty, &first, &again, &many, &batch}) c->close();
  EXPECT_TRUE(server.waitUntil([&](const ChildProcess&) {
    return openFiles(server.pid()) == idleFiles &&
           test::countOf(server.err(), "read: ") == static_cast<int>(cut.size());
  })) << server.err();

  EXPECT_EQ(peekAsUser(server.pid()), Peek::refused);
  std::vector<Sought> ended;
  seek(ended, "the stored secret", secret, 1);
  seek(ended, "the token", token, 1);
  seek(ended, "the token that was replaced", replacedToken, 0);
  for (const std::string& r : refused) seek(ended, "a refused secret", r, 0);
  for (const std::string& c : cut) seek(ended, "a message cut off", c, 0);
  expectFound(server.pid(), ended);
  EXPECT_GE(lockedKiB(server.pid()), 8) << "the secret's page and the token's";
  for (const Sought& n : ended)
    EXPECT_EQ(server.out().find(n.bytes), std::string::npos) << "on the console: " << n.what;
  EXPECT_EQ(test::countOf(server.err(), "mlock"), 0) << server.err();
}

// A crash of a server that holds a secret leaves no file with it.
TEST_F(Custody, ACrashedServerLeavesNoCoreFile) {
  if (!coresLandHere_) GTEST_SKIP() << "core files do not land in the working folder";
  ChildProcess server = startServer();
  std::mt19937_64 rng{std::random_device{}()};
  const std::string secret = randomText(rng, 32);
  Conn c;
  const std::string token = c.exchange(secret).substr(0, 32);
  ASSERT_EQ(token.size(), 32u) << token;
  crash(server);
  EXPECT_TRUE(fs::is_empty(coresDir()));
  EXPECT_EQ(filesHolding(coresDir(), {secret, token}), std::vector<std::string>{});
}

// A call that the dynamic linker binds on its first use saves the vector
// registers on the stack of the thread that makes it, with whatever piece
// of a token they held just then.  Once the server listens, connections
// of a user that come, write their secrets (one wrong) and go have
// nothing bound but the accept loop's wait for room, on a thread that
// never holds a secret.
TEST_F(Custody, NothingIsBoundOnAConnectionsThread) {
#ifdef VARDOK_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime binds calls of its own";
#endif
  const std::string dir = test::newScratchFolder("bindings");
  ASSERT_FALSE(dir.empty());
  test::ServerOptions options;
  options.command = {"/bin/sh", "-c", "umask 000 && exec \"$0\""};  // open to the peers' user
  options.env = {"LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + dir + "/bound"};
  test::ServerProcess server(options);
  ASSERT_TRUE(server.waitUntilListening()) << server.err();
  const std::string file = dir + "/bound." + std::to_string(server.pid());
  const int idleFiles = openFiles(server.pid());
  const std::size_t atStart = test::slurp(file).size();
  ASSERT_GT(atStart, 0u) << "the dynamic linker wrote nothing to " << file;
  std::mt19937_64 rng{std::random_device{}()};
  const std::string secret = randomText(rng, 32);
  const std::string wrong = randomText(rng, 32);
  // The peers are of a user other than root, whose wrong secret counts.
  const pid_t peers = ::fork();
  if (peers == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(3);
    int answered = 0;
    for (const std::string* s : {&secret, &secret, &wrong, &secret})
      answered += Conn().exchange(*s).empty() ? 0 : 1;
    ::_exit(answered == 4 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(peers, &status, 0), peers);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.err();
  // Each connection's end is through, its descriptor closed.
  ASSERT_TRUE(server.waitFor([&](const std::string&, const std::string&) {
    return openFiles(server.pid()) == idleFiles;
  }));
  std::set<std::string> bound;
  for (const std::string& line : test::completeLines(test::slurp(file).substr(atStart))) {
    const std::size_t from = line.find('`');
    const std::size_t to = line.find('\'', from + 1);
    if (line.find("binding file") != std::string::npos && to != std::string::npos)
      bound.insert(line.substr(from + 1, to - from - 1));
  }
  bound.erase("pthread_cond_wait");
  EXPECT_EQ(bound, std::set<std::string>{}) << "bound once connections came";
}

// A listener that takes the client's requests, answers the version and the
// auth, and holds the reply to the secret back, so that the client waits.
class HoldingPeer {
 public:
  HoldingPeer() : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kPath, sizeof addr.sun_path - 1);
    listening_ = listener_.valid() &&
                 ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listener_.get(), 4) == 0 && ::chmod(kPath, 0777) == 0;
  }
  bool listening() const { return listening_; }

  // Accepts the client and serves it until it sends a request of type
  // `holdAt`, which stays unanswered; the token reply carries `token`.
  // The bytes of its write, or empty when it did not get there.
  // A client that never comes or stops sending ends it after a deadline.
  std::string serveUntil(std::uint8_t holdAt, const std::string& token = {}) {
    pollfd coming{listener_.get(), POLLIN, 0};
    if (::poll(&coming, 1, static_cast<int>(test::kChildDeadline.count())) != 1) return {};
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn_.valid()) return {};
    const timeval wait{static_cast<time_t>(test::kChildDeadline.count() / 1000), 0};
    if (::setsockopt(conn_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return {};
    FdStream s(conn_.get());
    std::string written;
    for (;;) {
      Result<Message> m = readMessage(s);
      if (!m) return {};
      const Message& req = m.value();
      if (req.type == Twrite) written.assign(req.data.begin(), req.data.end());
      if (req.type == holdAt) return written;
      Message r = test::request(static_cast<std::uint8_t>(req.type + 1), req.tag);
      r.msize = req.msize;
      r.version = "9P2000";
      r.aqid = Qid{1, 0, QTAUTH};
      r.count = static_cast<std::uint32_t>(req.data.size());
      if (req.type == Tread) r.data.assign(token.begin(), token.end());
      if (!writeMessage(s, r)) return {};
    }
  }

 private:
  UniqueFd listener_;
  UniqueFd conn_;
  bool listening_ = false;
};

// While the client waits for a reply, its user cannot read its memory, it
// holds its secret once (the copy it shows at the end; the argument is
// blanked, the line read from standard input and the request and its bytes
// wiped once used), and no copy of a token it has printed; a crash then
// leaves no core file.
TEST_F(Custody, TheWaitingClientCannotBeReadAndKeepsOneCopyOfItsSecret) {
  std::mt19937_64 rng{std::random_device{}()};
  const std::string token = randomText(rng, 32);
  struct Case {
    const char* name;
    std::string argument;    // "new": the client makes the secret
    std::uint8_t holdAt;     // the request left unanswered
    bool fromInput = false;  // given on standard input, after `client -`
  };
  const Case cases[] = {
      {"short given secret, at the write", randomText(rng, 12), Twrite},
      {"long given secret, at the write", randomText(rng, 3000), Twrite},
      {"made secret, at the write", "new", Twrite},
      {"given secret, at the attach after the token", randomText(rng, 40), Tattach},
      {"secret on standard input, at the write", randomText(rng, 40), Twrite, true},
      {"long secret on standard input, at the write", randomText(rng, 3000), Twrite, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kPath);
    HoldingPeer peer;
    ASSERT_TRUE(peer.listening()) << errnoText(errno);
    // In the scratch folder, which the user may pass through but nobody
    // can plant a name in; made anew for each case.
    const std::string input = test::scratchDir() + "/secret-input";
    if (c.fromInput) {
      // The whole file is read at once: what follows the line is wiped too.
      (void)::unlink(input.c_str());
      UniqueFd file(
          ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      ASSERT_TRUE(file.valid()) << errnoText(errno);
      ASSERT_EQ(::fchmod(file.get(), 0644), 0);  // whatever the umask
      const std::string text = c.argument + "\nthe second line\n";
      ASSERT_TRUE(writeAllFd(file.get(), text)) << errnoText(errno);
    }
    const std::string program = reachable(VARDOK_CLIENT_BIN);
    auto started = c.fromInput ? startAsUser("/bin/sh", {"-c", "exec \"$0\" - < " + input, program})
                               : startAsUser(program, {c.argument});
    ASSERT_TRUE(started) << started.error();
    ChildProcess client = std::move(started).value();
    const std::string written = peer.serveUntil(c.holdAt, token + "\n");
    ASSERT_FALSE(written.empty()) << client.err();
    // The request is in the peer's hands as soon as it is written, before
    // the client has wiped its own copy: what its memory holds is looked at
    // once it waits in its read of the reply.
    ASSERT_TRUE(client.waitUntil(blockedInRead))
        << test::slurp("/proc/" + std::to_string(client.pid()) + "/syscall");
    if (c.argument != "new") {
      EXPECT_EQ(written, c.argument);
    } else {
      EXPECT_TRUE(client.waitForLine("Generated secret: " + written)) << client.out();
    }
    if (c.holdAt == Tattach) {
      EXPECT_TRUE(client.waitForLine("Session token: " + token)) << client.out();
    }
    EXPECT_EQ(test::slurp("/proc/" + std::to_string(client.pid()) + "/cmdline").find(written),
              std::string::npos);
    EXPECT_EQ(peekAsUser(client.pid()), Peek::refused);
    std::vector<Sought> sought;
    seek(sought, "the secret", written, 1);
    seek(sought, "the token", token, 0);
    expectFound(client.pid(), sought);
    crash(client);
    if (coresLandHere_) {
      EXPECT_TRUE(fs::is_empty(coresDir()));
    }
  }
}

// A secret larger than the lock limit still works: one log line says it
// stays unlocked, and only the token's page is locked.
TEST_F(Custody, ASecretBeyondTheLockLimitWorksUnlockedWithOneLogLine) {
  rlimit lock{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &lock), 0);
  lock.rlim_cur = std::min<rlim_t>(lock.rlim_max, rlim_t{8} << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &lock), 0) << errnoText(errno);
  ChildProcess server = startServer();
  std::mt19937_64 rng{std::random_device{}()};
  const std::string secret = randomText(rng, (lock.rlim_cur + 4096) / 1024 * 1024 + 1);
  const std::string token = Conn().exchange(secret);
  ASSERT_EQ(token.size(), 33u) << token;
  EXPECT_EQ(Conn().exchange(secret), token);
  EXPECT_TRUE(server.waitUntil([](const ChildProcess& s) {
    return test::afterStartLine(s.err()).find('\n') != std::string::npos;
  }));
  EXPECT_EQ(lockedKiB(server.pid()), 4);
  // Stopped, so that every line it logged has been read.
  ASSERT_TRUE(server.stop()) << "server did not stop";
  EXPECT_EQ(test::completeLines(test::withoutPeerLines(test::afterStartLine(server.err()))).size(),
            2u)
      << server.err();  // and the stop's
  EXPECT_NE(server.err().find(" secret store: mlock: Cannot allocate memory; the secret is kept "
                              "unlocked, it may be swapped out\n"),
            std::string::npos)
      << server.err();
}

// With no lock allowed at all, every empty first write stores again and
// makes a new token whose page is refused: the line that says so comes
// once, not once a write, and names the token.
TEST_F(Custody, TwentyEmptyWritesWithoutALockLimitLogOneLine) {
  rlimit lock{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &lock), 0);
  lock.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &lock), 0) << errnoText(errno);
  ChildProcess server = startServer();
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    const std::string token = Conn().exchange("");
    ASSERT_EQ(token.size(), 33u) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 20u) << "each empty write stores anew";
  EXPECT_EQ(lockedKiB(server.pid()), 0);
  ASSERT_TRUE(server.stop()) << "server did not stop";
  const std::vector<std::string> lines =
      test::completeLines(test::withoutPeerLines(test::afterStartLine(server.err())));
  ASSERT_EQ(lines.size(), 2u) << server.err();  // and the stop's
  EXPECT_NE(lines[0].find(" secret store: mlock: Operation not permitted; the token is kept "
                          "unlocked, it may be swapped out"),
            std::string::npos)
      << server.err();
}

// The stored secret's own pages, as the kernel shows them: locked, and
// marked to be left out of a core dump ("dd").
TEST(LockedBytes, ItsPagesAreLockedAndLeftOutOfCoreDumps) {
  VARDOK_SKIP_UNLESS(test::needsRoot("be sure of a lock limit that holds the pages"));
  const std::string text(5000, 's');
  LockedBytes kept = LockedBytes::copyOf(text);
  ASSERT_EQ(kept.text(), text);
  EXPECT_EQ(kept.lockError(), 0);
  const auto at = reinterpret_cast<std::uintptr_t>(kept.bytes().data());
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  std::string flags, locked;
  for (std::string line; std::getline(smaps, line);) {
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ')) {  // a region's first line
      const std::uint64_t from = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uint64_t to = std::stoull(line.substr(dash + 1), nullptr, 16);
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      flags = line;
    } else if (inside && line.rfind("Locked:", 0) == 0) {
      locked = line;
    }
  }
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  EXPECT_NE(locked.find(" 8 kB"), std::string::npos) << locked;
}

}  // namespace
}  // namespace vardok
