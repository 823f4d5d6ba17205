// Writes the fuzzers' seed corpora: every sample message (one of every
// 9P2000 type) in each decode corpus, their stat field, whole streams of
// them for the stream reader, and a client exchange for the server.
//   fuzz_seeds DIR  ->  DIR/<fuzzer>/<name>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "protocol/codec.h"
#include "tests/support/exchange.h"
#include "tests/support/sample_messages.h"

using namespace vardok;

static void put(const std::string& dir, const std::string& name, const Bytes& b) {
  ::mkdir(dir.c_str(), 0755);
  std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::_Exit(1);  // nothing of ours to flush; exit() is not thread-safe
  }
}

static Bytes encoded(const std::vector<Message>& ms) {
  Bytes out;
  for (const Message& m : ms) {
    const Bytes b = encodeMessage(m).value();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Connection streams: a flags byte, eight chunk sizes, then the bytes.  The
// client's exchange whole, byte by byte and in two-message pieces, twice
// over with another secret; every sample message; a large write; one that
// does not decode.
static void connectionSeeds(const std::string& dir) {
  const Bytes exchange = encoded(test::exchangeRequests("secret"));
  auto put9 = [&dir](const std::string& name, Bytes head, const Bytes& stream) {
    head.insert(head.end(), stream.begin(), stream.end());
    put(dir, name, head);
  };
  put9("exchange", {0, 255, 255, 255, 255, 255, 255, 255, 255}, exchange);
  put9("bytewise", {0, 0, 0, 0, 0, 0, 0, 0, 0}, exchange);
  put9("pieces", {0, 30, 40, 19, 25, 63, 10, 3, 70}, exchange);
  Bytes twice = exchange;
  const Bytes wrong = encoded(test::exchangeRequests("wrong"));
  twice.insert(twice.end(), wrong.begin(), wrong.end());
  put9("twice", {0, 100, 100, 100, 100, 100, 100, 100, 100}, twice);
  put9("unread", {1, 255, 255, 255, 255, 255, 255, 255, 255}, exchange);
  put9("samples", {0, 255, 255, 255, 255, 255, 255, 255, 255}, encoded(test::sampleMessages()));
  Message big = test::request(Twrite, 9);
  big.data.assign(70000, 'x');
  put9("large", {0, 130, 1, 64, 200, 5, 128, 7, 255}, encoded({big}));
  Bytes bad = encoded({test::request(Tclunk, 3)});
  bad.push_back(0);  // a byte past the body
  bad[0] = static_cast<std::uint8_t>(bad.size());
  put9("malformed", {0, 255, 255, 255, 255, 255, 255, 255, 255}, bad);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 1;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0755);
  // Piece sizes, the pieces before which the reader is interrupted, and
  // no failure: a clean end.
  Bytes stream = {1, 2, 3, 4, 5, 6, 7, 8, 0x55, 255};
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
  connectionSeeds(root + "/fuzz_connection");
  Message big;  // a message past the first growth step of the reader
  big.type = Twrite;
  big.data.assign(9000, 'x');
  Bytes large = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255};
  const Bytes b = encodeMessage(big).value();
  large.insert(large.end(), b.begin(), b.end());
  put(root + "/fuzz_read_stream", "large", large);
  big.data.assign(std::size_t{1} << 20, 'y');  // the largest input, failing after its fifth piece
  Bytes huge = {130, 1, 64, 200, 5, 128, 7, 255, 0x0F, 4};
  const Bytes h = encodeMessage(big).value();
  huge.insert(huge.end(), h.begin(), h.end() - 20);
  put(root + "/fuzz_read_stream", "huge", huge);
  // Server ops: connection bit, type pick, tag, fid, afid, uname, ... (see
  // fuzz_server_handler.cc); any bytes serve, these walk the exchange.
  put(root + "/fuzz_server_handler", "exchange",
      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0,  0, 0, 0, 4, 2,
            2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 1, 1, 0, 0, 0, 40, 1, 0, 2, 4, 4,
            2, 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 5, 5, 5, 1, 0, 1, 0, 0,  0, 3, 1});
  return 0;
}
