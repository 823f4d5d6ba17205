// A capture file (pcap, raw IPv4 frames) of one TCP connection, written
// from bytes that never crossed a network, so that a protocol analyser can
// read a conversation that took place on a Unix-domain socket.
//
//   TcpCapture cap(564);                 // handshake from port 40000 to 564
//   cap.segment(true, requestBytes);     // client to server
//   cap.segment(false, replyBytes);      // server to client
//   writeFile(path, cap.bytes());
#pragma once

#include <cstdint>
#include <span>

#include "protocol/message.h"

namespace vardok::test {

class TcpCapture {
 public:
  explicit TcpCapture(std::uint16_t serverPort);

  // One segment of `payload`, from the client or from the server.
  void segment(bool fromClient, std::span<const std::uint8_t> payload);

  const Bytes& bytes() const { return out_; }

 private:
  void frame(bool fromClient, std::uint8_t flags, std::span<const std::uint8_t> payload);

  Bytes out_;
  std::uint16_t ports_[2];               // client, server
  std::uint32_t seq_[2] = {1000, 5000};  // the next sequence number of each side
  std::uint32_t frames_ = 0;
};

}  // namespace vardok::test
