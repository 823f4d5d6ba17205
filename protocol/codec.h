// The 9P2000 message codec: a Message to its wire bytes and back.
//
//   Result<Bytes, CodecError> wire = encodeMessage(m);
//   Result<Message, CodecError> back = decodeMessage(wire.value());
//
// Pure: no I/O beyond the one diagnostic line that a failed decode hands to
// the diagnostic sink (standard error unless the program sets another), and
// no state between calls, so any thread may call any of
// these at any time.  Every result is the caller's own: bytes and records
// share nothing with the input.  Reading and writing whole messages on a
// stream lives in stream.h.
#pragma once

#include "cxx20.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "message.h"
#include "message_view.h"
#include "result.h"

namespace vardok {

// Largest size field readMessage accepts; larger ones are refused with
// "message too large" before anything more is read or set aside, so a peer
// cannot make the reader reserve memory it never fills.
inline constexpr std::uint32_t maxMessageSize = 16u * 1024 * 1024;

// Encodes `m` (left unchanged) into a new buffer: size, type, tag and the
// body of its type.  A Twrite or Rread carries data.size() as its count
// (`count` is not read); an Rstat or Twstat carries stat.size().  Fails with
// "invalid type" (below 100, above 127, or Terror), "too many names in walk"
// or "too many qid in walk" (more than MAXWELEM), "string too long" (a text
// of 65536 bytes or more), "stat too long" (65536 bytes or more), "data too
// long" or "message too large" (past the 32-bit count or size); a failed
// encoding produces no bytes.
Result<Bytes, CodecError> encodeMessage(const Message& m);

// Appends the encoding of `m` to `out`, for a caller that reuses one buffer;
// fails as encodeMessage does, and then `out` is left as it was.
Result<void, CodecError> encodeMessageTo(const Message& m, Bytes& out);

// Encodes `m` at the start of `out`, for a buffer reused for message after
// message: `out` grows to hold the message but is never cut, so that its
// bytes need no filling before they are written; those past the message
// are left from earlier ones.  Gives the message's length.  Fails as
// encodeMessage does, and then `out` is left as it was.
Result<std::size_t, CodecError> encodeMessageOver(const Message& m, Bytes& out);

// Where the diagnostic line of a failed decode goes: one whole line, its
// newline included, which the sink must not keep past the call.  A sink may
// be called from any thread that decodes, at any time, so it must be safe
// to call concurrently.
using DiagnosticSink = void (*)(std::string_view line) noexcept;

// The default sink: writes the line to standard error in one write(2),
// retried on EINTR and continued after a short write; a standard error that
// cannot be written drops it.  Allocates nothing.
void writeDiagnosticToStderr(std::string_view line) noexcept;

// Sets the sink for the whole process; nullptr drops the lines.  Set it
// before other threads decode, or at any time: the sink in force when a
// line is made gets it.
void setDiagnosticSink(DiagnosticSink sink) noexcept;

// Decodes the bytes of exactly one message, size field included, into a new
// record that owns copies of every string and byte field.  Refuses, with
// "malformed Fcall", a size field that differs from bytes.size(), a type
// outside 100..127 or Terror, a field that runs past the end, a walk count
// above MAXWELEM, a data or stat count that differs from the bytes after it,
// and any byte left over.  A refusal returns no record and hands one line
// to the diagnostic sink (standard error by default), "bad fcall at
// [<left>/<room>]0x<address>": the bytes of the message and of its buffer
// from where decoding stopped, and that address.  `bufferRoom` is the size
// of the buffer that holds the message, counted from its first byte
// (bytes.size() when not given, and never less); it shows only in that line.
Result<Message, CodecError> decodeMessage(std::span<const std::uint8_t> bytes);
Result<Message, CodecError> decodeMessage(std::span<const std::uint8_t> bytes,
                                          std::size_t bufferRoom);
// The same into a record the caller reuses, whose storage is kept as
// clearMessage keeps it: one that holds no field beyond those of its type,
// as a decode or a clearMessage leaves it.  One of another type is reset
// first (resetMessage); one of the same type has every field of it read
// over.  After a failure `into` is empty.
Result<void, CodecError> decodeMessageInto(std::span<const std::uint8_t> bytes,
                                           std::size_t bufferRoom, Message& into);

// The same checks and diagnostic line, into a view whose strings and byte
// fields point into `bytes`, which must outlive it: nothing is copied and
// nothing allocated.  After a failure `into` is empty.
Result<void, CodecError> decodeMessageView(std::span<const std::uint8_t> bytes,
                                           std::size_t bufferRoom, MessageView& into);

// Empties every field of `m`, as a fresh record has them, but keeps the
// storage of its text and byte fields: a record reused from one message to
// the next allocates nothing once it has held the longest of them.  Storage
// of more than `keep` bytes is let go, so that one large message does not
// stay held by a record that lives as long as its connection.
inline constexpr std::size_t keptFieldStorage = 8192;
void clearMessage(Message& m, std::size_t keep = keptFieldStorage);

// Empties `m` as clearMessage does, for a record that holds no field
// beyond those of its type (the fields its body carries, its tag and
// `count`), as a decoded message does, or a reply whose fields were set
// on an emptied record: only those few are reset, rather than every field
// of every type.  A record of no known type is cleared whole.  Builds
// without NDEBUG and sanitizer builds check that nothing was left, and
// abort with a line on the diagnostic sink if something was.
void resetMessage(Message& m, std::size_t keep = keptFieldStorage);

// Decodes one stat field (starting with its own 2-byte size, as in
// Message::stat) into a new entry.  Refuses, with "malformed Dir", a size
// that differs from the bytes after it, a field that runs past the end and
// any byte left over; writes nothing to standard error.
Result<DirEntry, CodecError> decodeDirEntry(std::span<const std::uint8_t> bytes);

// The same into a view whose strings point into `bytes`.
Result<DirEntryView, CodecError> decodeDirEntryView(std::span<const std::uint8_t> bytes);

// Encodes a directory entry in its stat form (size[2] first), ready to be
// the `stat` of an Rstat or Twstat.  Fails with "string too long" or "stat
// too long" (an entry of more than 65535 bytes after its size field).
Result<Bytes, CodecError> encodeDirEntry(const DirEntry& d);

}  // namespace vardok
