/* The floor for the client's whole run: connect, the same five round
 * trips with fixed bytes, one console line per reply, exit.  Only libc.
 *
 *   minimal_client SECRET      (SECRET must be 32 bytes)
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* A stream read may return fewer bytes than asked, so this loops until n reaches zero; end of
   stream before that is -1, like an error. */
static int readAll(int fd, unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

/* Sends one request and reads its reply; the reply's type or -1. */
static int roundTrip(int fd, const unsigned char* req, size_t n) {
  unsigned char reply[8192];
  /* MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send also
     fails. */
  if (send(fd, req, n, MSG_NOSIGNAL) != (ssize_t)n) return -1;
  if (readAll(fd, reply, 4) != 0) return -1;
  uint32_t size = (uint32_t)reply[0] | (uint32_t)reply[1] << 8 | (uint32_t)reply[2] << 16 |
                  (uint32_t)reply[3] << 24;
  /* The size counts its own four bytes, so 7 is the least that fills reply[4] to reply[6], and
     size - 4 bytes remain. */
  if (size < 7 || size > sizeof reply || readAll(fd, reply + 4, size - 4) != 0) return -1;
  char line[64];
  int len = snprintf(line, sizeof line, "reply type %d tag %d size %u\n", reply[4],
                     reply[5] | reply[6] << 8, (unsigned)size);
  if (len > 0 && write(STDOUT_FILENO, line, (size_t)len) < 0) return -1;
  return reply[4];
}

/* The first byte is the whole length: 0x13 is 19, 13 bytes of fields plus 6 of text. Senders pass
   sizeof - 1 to drop the literal's NUL. */
static const unsigned char tversion[] =
    "\x13\0\0\0\x64\xff\xff\0\x20\0\0\x06\0"
    "9P2000";
static const unsigned char tauth[] =
    "\x14\0\0\0\x66\x01\0\x01\0\0\0\x05\0"
    "agent"
    "\0\0";
static const unsigned char tread[] = "\x17\0\0\0\x74\x03\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\x04\0\0";
static const unsigned char tattach[] =
    "\x18\0\0\0\x68\x04\0\x02\0\0\0\x01\0\0\0\x05\0"
    "agent"
    "\0\0";

int main(int argc, char** argv) {
  if (argc < 2 || strlen(argv[1]) != 32) {
    fprintf(stderr, "usage: minimal_client SECRET32\n");
    return 1;
  }
  /* 23 header bytes plus the 32-byte secret make 55, or 0x37; the count field 0x20 is why main
     insists on 32. */
  unsigned char twrite[55] = "\x37\0\0\0\x76\x02\0\x01\0\0\0\0\0\0\0\0\0\0\0\x20\0\0\0";
  memcpy(twrite + 23, argv[1], 32);
  struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = "/tmp/vardok-test.sock"};
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  /* Each expected type is the request's plus one, here 0x64 (100) and 101. */
  if (roundTrip(fd, tversion, sizeof tversion - 1) != 101) return 1;
  if (roundTrip(fd, tauth, sizeof tauth - 1) != 103) return 1;
  if (roundTrip(fd, twrite, sizeof twrite) != 119) return 1;
  if (roundTrip(fd, tread, sizeof tread - 1) != 117) return 1;
  if (roundTrip(fd, tattach, sizeof tattach - 1) != 105) return 1;
  close(fd);
  return 0;
}
