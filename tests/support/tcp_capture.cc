/*
 * Builds a capture file in memory: a little-endian file header, then one record per frame, holding
 * an IPv4 and a TCP header in network byte order and the payload. The constructor writes the file
 * header and the three frames of the handshake, so segment() can follow at once. A frame takes its
 * sequence and acknowledgement numbers from the two counters in seq_, which the caller of frame()
 * advances afterwards, so the order of calls is the order of the conversation.
 */
#include "tests/support/tcp_capture.h"

#include <cstddef>

namespace vardok::test {
namespace {

constexpr std::uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
constexpr std::uint32_t kLinkRawIp = 101;
constexpr std::size_t kIpHeader = 20, kTcpHeader = 20;

void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void be32(Bytes& out, std::uint32_t v) {
  be16(out, static_cast<std::uint16_t>(v >> 16));
  be16(out, static_cast<std::uint16_t>(v));
}
void put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum of `bytes`, after `sum` already added.
std::uint16_t checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

TcpCapture::TcpCapture(std::uint16_t serverPort) : ports_{40000, serverPort} {
  le32(out_, 0xA1B2C3D4);  // magic, microsecond times
  le16(out_, 2);
  le16(out_, 4);
  le32(out_, 0);  // time zone
  le32(out_, 0);  // accuracy
  le32(out_, 262144);
  le32(out_, kLinkRawIp);
  frame(true, kSyn, {});
  // A SYN takes up one sequence number, so the client's data starts at 1001 and the server's,
  // after its own SYN, at 5001.
  ++seq_[0];
  frame(false, kSyn | kAck, {});
  ++seq_[1];
  frame(true, kAck, {});
}

void TcpCapture::segment(bool fromClient, std::span<const std::uint8_t> payload) {
  frame(fromClient, kPsh | kAck, payload);
  seq_[fromClient ? 0 : 1] += static_cast<std::uint32_t>(payload.size());
}

void TcpCapture::frame(bool fromClient, std::uint8_t flags, std::span<const std::uint8_t> payload) {
  const int me = fromClient ? 0 : 1;
  const std::size_t total = kIpHeader + kTcpHeader + payload.size();
  Bytes ip;
  ip.reserve(total);
  ip.insert(ip.end(), {0x45, 0});
  // The field has 16 bits: with 40 bytes of headers, a payload can have at most 65495 bytes.
  be16(ip, static_cast<std::uint16_t>(total));
  be16(ip, static_cast<std::uint16_t>(frames_));
  ip.insert(ip.end(), {0x40, 0, 64, 6, 0, 0});  // don't fragment, TTL, TCP, checksum
  ip.insert(ip.end(), {127, 0, 0, 1, 127, 0, 0, 1});
  // Summed while the field itself is still zero, as the checksum requires, then written over those
  // zeros.
  put16(ip, 10, checksum(std::span(ip.data(), kIpHeader)));

  be16(ip, ports_[me]);
  be16(ip, ports_[1 - me]);
  be32(ip, seq_[me]);
  be32(ip, (flags & kAck) != 0 ? seq_[1 - me] : 0);
  ip.insert(ip.end(), {0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0});  // offset, window, checksum, urgent
  ip.insert(ip.end(), payload.begin(), payload.end());
  // The pseudo-header: both addresses, the protocol and the TCP length.
  const std::uint32_t tcpLength = static_cast<std::uint32_t>(kTcpHeader + payload.size());
  const std::uint32_t pseudo = 2 * (0x7F00 + 0x0001) + 6 + tcpLength;
  put16(ip, kIpHeader + 16, checksum(std::span(ip).subspan(kIpHeader), pseudo));

  le32(out_, 1700000000);  // seconds
  le32(out_, frames_++);   // microseconds: frames stay in order
  le32(out_, static_cast<std::uint32_t>(total));
  le32(out_, static_cast<std::uint32_t>(total));
  out_.insert(out_.end(), ip.begin(), ip.end());
}

}  // namespace vardok::test
