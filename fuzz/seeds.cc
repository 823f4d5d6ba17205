// Writes the fuzzers' seed corpora: every sample message (one of every
// 9P2000 type) in each decode corpus, their stat field, whole streams of
// them for the stream reader, and a client exchange for the server.
//   fuzz_seeds DIR  ->  DIR/<fuzzer>/<name>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "protocol/codec.h"
#include "tests/support/sample_messages.h"

using namespace vardok;

static void put(const std::string& dir, const std::string& name, const Bytes& b) {
  ::mkdir(dir.c_str(), 0755);
  std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the program has one thread
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 1;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0755);
  Bytes stream = {1, 2, 3, 4, 5, 6, 7, 8, 0};  // chunk sizes, then EOF at the end
  int i = 0;
  for (const Message& m : test::sampleMessages()) {
    const Bytes b = encodeMessage(m).value();
    const std::string name = "type" + std::to_string(m.type);
    put(root + "/fuzz_decode_roundtrip", name, b);
    put(root + "/fuzz_dir_text", name, b);
    if (!m.stat.empty()) put(root + "/fuzz_dir_text", "stat", m.stat);
    stream.insert(stream.end(), b.begin(), b.end());
    if (++i % 9 == 0) put(root + "/fuzz_read_stream", "stream" + std::to_string(i), stream);
  }
  Message hostile;  // an error text of every kind of byte that is shown escaped
  hostile.type = Rerror;
  hostile.ename =
      "\x1b[2J\xc2\x9b\u2028\u202e\u2066\\x41\xc0\x8a\xed\xa0\x80\xf4\x90\x80\x80\xe2\x9c|"
      "\U0001f600";
  put(root + "/fuzz_dir_text", "hostile", encodeMessage(hostile).value());
  Message big;  // a message past the first growth step of the reader
  big.type = Twrite;
  big.data.assign(9000, 'x');
  Bytes large = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes b = encodeMessage(big).value();
  large.insert(large.end(), b.begin(), b.end());
  put(root + "/fuzz_read_stream", "large", large);
  // Server ops: connection bit, type pick, tag, fid, afid, uname, ... (see
  // fuzz_server_handler.cc); any bytes serve, these walk the exchange.
  put(root + "/fuzz_server_handler", "exchange",
      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0,  0, 0, 0, 4, 2,
            2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 1, 1, 0, 0, 0, 40, 1, 0, 2, 4, 4,
            2, 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 5, 5, 5, 1, 0, 1, 0, 0,  0, 3, 1});
  return 0;
}
