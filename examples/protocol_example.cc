// Uses the vardok protocol library as a program of its own would: builds a
// 9P2000 request, encodes and decodes it, prints its transcript line, then
// sends a reply over a socketpair and reads it back as a peer does.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <vardok/protocol/codec.h>
#include <vardok/protocol/stream.h>
#include <vardok/protocol/transcript.h>

namespace {

// Closes a descriptor on every way out of main.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int fail(const char* step, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", step, text.c_str());
  return 1;
}

}  // namespace

int main() {
  vardok::Message request;
  request.type = vardok::Tversion;
  request.tag = vardok::NOTAG;
  request.msize = 8192;
  request.version = "9P2000";

  // In memory: the record to its bytes and back.
  vardok::Result<vardok::Bytes, vardok::CodecError> wire = vardok::encodeMessage(request);
  if (!wire) return fail("encode", wire.error().text);
  vardok::Result<vardok::Message, vardok::CodecError> back = vardok::decodeMessage(wire.value());
  if (!back) return fail("decode", back.error().text);
  std::printf("%zu bytes: %s\n", wire.value().size(), vardok::messageText(back.value()).c_str());

  // On a stream: one end writes a whole message, the other reads it.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return fail("socketpair", vardok::errnoText(errno));
  Fd writerEnd{fds[0]};
  Fd readerEnd{fds[1]};
  vardok::FdStream writer(writerEnd.fd);
  vardok::FdStream reader(readerEnd.fd);

  vardok::Message reply;
  reply.type = vardok::Rread;
  reply.tag = 3;
  reply.data = {'h', 'e', 'l', 'l', 'o', '\n'};
  vardok::Status sent = vardok::writeMessage(writer, reply);
  if (!sent) return fail("write", sent.error().text());
  vardok::Result<vardok::Message> got = vardok::readMessage(reader);
  if (!got) return fail("read", got.error().text());
  std::printf("read: %s\n", vardok::messageText(got.value()).c_str());
  std::printf("hidden: %s\n", vardok::messageText(got.value(), vardok::DataText::hidden).c_str());

  // The peer closing between messages is end of stream, not a failure.
  ::close(writerEnd.fd);
  writerEnd.fd = -1;
  vardok::Result<vardok::Message> end = vardok::readMessage(reader);
  if (end || !end.error().isEndOfStream()) return fail("read", "expected end of stream");
  std::printf("end of stream\n");
  return 0;
}
