// Codec and transcript costs for the messages that the client and the
// server actually exchange, large reads and writes, and long peer strings.
//
//   codec_bench --benchmark_filter=decode
//
// Each case is measured three ways: encodeMessage (what writeMessage does),
// decodeMessage of its wire bytes (what readMessage does after reading),
// and messageText (what every console line costs); then readMessage and
// writeMessage whole, over an in-memory stream.  Beside ns/op and
// bytes/s each case reports its heap allocations per operation (allocs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/codec.h"
#include "protocol/message.h"
#include "protocol/stream.h"
#include "protocol/transcript.h"

// Every allocation of the program goes through here, so that a case can
// report how many its operation makes.  The benchmarks run on one thread.
namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vardok::Bytes;
using vardok::Message;

struct Case {
  std::string name;
  Message m;
};

Message make(std::uint8_t type, std::uint16_t tag) {
  Message m;
  m.type = type;
  m.tag = tag;
  return m;
}

Message withData(std::uint8_t type, std::uint16_t tag, std::size_t n) {
  Message m = make(type, tag);
  m.fid = 1;
  m.data.assign(n, std::uint8_t{'a'});
  return m;
}

// The client's own five requests, with a secret of 32 bytes.
std::vector<Case> requests() {
  const auto steps = vardok::client::exchange("0123456789abcdef0123456789abcdef");
  return {{"Tversion", steps[0].request},
          {"Tauth", steps[1].request},
          {"Twrite/32", steps[2].request},
          {"Tread", steps[3].request},
          {"Tattach", steps[4].request}};
}

std::vector<Case> replies() {
  Message version = make(vardok::Rversion, vardok::NOTAG);
  version.msize = 8192;
  version.version = "9P2000";
  Message auth = make(vardok::Rauth, 1);
  auth.aqid = vardok::Qid{1, 0, vardok::QTAUTH};
  Message write = make(vardok::Rwrite, 2);
  write.count = 32;
  Message attach = make(vardok::Rattach, 4);
  attach.qid = vardok::Qid{0, 0, vardok::QTDIR};
  return {{"Rversion", version},
          {"Rauth", auth},
          {"Rwrite", write},
          {"Rread/33", withData(vardok::Rread, 3, 33)},
          {"Rattach", attach}};
}

std::vector<Case> large() {
  return {{"Twrite/8KiB", withData(vardok::Twrite, 5, std::size_t{8} << 10)},
          {"Twrite/64KiB", withData(vardok::Twrite, 5, std::size_t{64} << 10)},
          {"Rread/8KiB", withData(vardok::Rread, 5, std::size_t{8} << 10)},
          {"Rread/64KiB", withData(vardok::Rread, 5, std::size_t{64} << 10)}};
}

// Long peer strings, for the cost of the escape alone: plain ASCII, text
// that is mostly letters beyond ASCII, and bytes that are all escaped.
std::vector<Case> peerStrings() {
  const auto error = [](std::string ename) {
    Message m = make(vardok::Rerror, 7);
    m.ename = std::move(ename);
    return m;
  };
  constexpr std::size_t size = 8192;
  std::string utf8;
  while (utf8.size() < size) utf8 += "gr\u00fc\u00dfe \u65e5\u672c \u2713 ";
  return {{"Rerror/ascii8KiB", error(std::string(size, 'e'))},
          {"Rerror/utf8_8KiB", error(utf8)},
          {"Rerror/controls8KiB", error(std::string(size, '\x1b'))}};
}

Bytes wireOf(const Message& m) {
  vardok::Result<Bytes, vardok::CodecError> r = vardok::encodeMessage(m);
  if (!r) {
    (void)std::fprintf(stderr, "cannot encode a benchmark message: %s\n", r.error().text.c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Sets bytes/s from the message's wire size, and allocs per operation.
void report(benchmark::State& state, std::size_t wireSize, std::size_t allocsBefore) {
  const auto ops = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wireSize));
  state.counters["allocs"] = static_cast<double>(allocations - allocsBefore) / ops;
}

void encode(benchmark::State& state, const Message& m) {
  const std::size_t size = wireOf(m).size();
  const std::size_t before = allocations;
  for (auto _ : state) {
    auto r = vardok::encodeMessage(m);
    benchmark::DoNotOptimize(r);
  }
  report(state, size, before);
}

void decode(benchmark::State& state, const Message& m) {
  const Bytes wire = wireOf(m);
  const std::size_t before = allocations;
  for (auto _ : state) {
    auto r = vardok::decodeMessage(wire);
    benchmark::DoNotOptimize(r);
  }
  report(state, wire.size(), before);
}

void text(benchmark::State& state, const Message& m) {
  const std::size_t size = wireOf(m).size();
  const std::size_t before = allocations;
  for (auto _ : state) {
    std::string line = vardok::messageText(m);
    benchmark::DoNotOptimize(line);
  }
  report(state, size, before);
}

// A stream over one message's bytes that starts over once they are read,
// and forgets what is written: readMessage and writeMessage without a kernel.
class LoopStream final : public vardok::Stream {
 public:
  explicit LoopStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  vardok::Result<std::size_t> readSome(std::uint8_t* buf, std::size_t n) override {
    if (pos_ == bytes_.size()) pos_ = 0;
    const std::size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf);
    pos_ += k;
    return k;
  }
  vardok::Status writeAll(std::span<const std::uint8_t> buf) override {
    benchmark::DoNotOptimize(buf.data());
    return {};
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// The whole read path of one message: size field, rest, decode, and the
// record handed back to the caller.
void readPath(benchmark::State& state, const Message& m) {
  LoopStream s(wireOf(m));
  const std::size_t size = wireOf(m).size();
  const std::size_t before = allocations;
  for (auto _ : state) {
    vardok::Result<Message> r = vardok::readMessage(s);
    benchmark::DoNotOptimize(r);
  }
  report(state, size, before);
}

void writePath(benchmark::State& state, const Message& m) {
  LoopStream s({});
  const std::size_t size = wireOf(m).size();
  const std::size_t before = allocations;
  for (auto _ : state) {
    vardok::Status st = vardok::writeMessage(s, m);
    benchmark::DoNotOptimize(st);
  }
  report(state, size, before);
}

void registerAll() {
  std::vector<Case> all = requests();
  for (auto& group : {replies(), large()}) all.insert(all.end(), group.begin(), group.end());
  for (const Case& c : all) {
    benchmark::RegisterBenchmark(("encode/" + c.name).c_str(), encode, c.m);
    benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), decode, c.m);
    benchmark::RegisterBenchmark(("messageText/" + c.name).c_str(), text, c.m);
    benchmark::RegisterBenchmark(("readMessage/" + c.name).c_str(), readPath, c.m);
    benchmark::RegisterBenchmark(("writeMessage/" + c.name).c_str(), writePath, c.m);
  }
  for (const Case& c : peerStrings())
    benchmark::RegisterBenchmark(("messageText/" + c.name).c_str(), text, c.m);
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
