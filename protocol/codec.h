// The 9P2000 message codec: a Message to its wire bytes and back.
//
//   Result<Bytes, CodecError> wire = encodeMessage(m);
//   Result<Message, CodecError> back = decodeMessage(wire.value());
//
// Pure: no I/O beyond the one diagnostic line that a failed decode writes to
// standard error.  Reading and writing whole messages on a stream lives in
// protocol/stream.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"
#include "message.h"
#include "result.h"

namespace vardok {

// Largest size field the reader accepts; larger ones are refused with
// "message too large" before anything more is read or set aside.
inline constexpr std::uint32_t maxMessageSize = 16u * 1024 * 1024;

// Encodes `m` (left unchanged).  Fails with "invalid type", "too many names
// in walk", "too many qid in walk", "string too long", "stat too long" or
// "data too long"; a failed encoding produces no bytes.
Result<Bytes, CodecError> encodeMessage(const Message& m);

// Appends the encoding of `m` to `out`; on failure `out` is left as it was.
Result<void, CodecError> encodeMessageTo(const Message& m, Bytes& out);

// Decodes the bytes of exactly one message.  On failure returns
// "malformed Fcall" and writes the diagnostic line to standard error.
// `bufferRoom` is the number of bytes of the buffer that holds the message,
// counted from its first byte (at least bytes.size()); it only shows in the
// diagnostic line.
Result<Message, CodecError> decodeMessage(std::span<const std::uint8_t> bytes);
Result<Message, CodecError> decodeMessage(std::span<const std::uint8_t> bytes,
                                          std::size_t bufferRoom);

// Decodes one stat field (starting with its own 2-byte size).  Fails with
// "malformed Dir"; writes nothing to standard error.
Result<DirEntry, CodecError> decodeDirEntry(std::span<const std::uint8_t> bytes);

// Encodes a directory entry in its stat form (size[2] first), for callers
// and tests that build Rstat and Twstat messages.
Result<Bytes, CodecError> encodeDirEntry(const DirEntry& d);

}  // namespace vardok
