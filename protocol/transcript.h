// The transcript: the one-line text of a message, for the console.
//
//   consoleWrite("← " + messageText(request) + "\n");
//
// Every function here is pure: it never fails, never changes its input and
// keeps no state, so any thread may call it without a lock.  The text carries
// no line end; callers add their own mark or label and newline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "message.h"

namespace vardok {

// Whether the data text of a Twrite or Rread line is shown.  Hidden leaves
// off the data text and the blank in front of it, so that the line ends
// with "count" and the number of bytes: for lines that would carry a secret
// or a token.
enum class DataText { shown, hidden };

std::string messageText(const Message& m, DataText data = DataText::shown);
// Appends the same text to `out`, for callers that build a whole line
// (mark, text, newline) in one buffer.
void appendMessageText(std::string& out, const Message& m, DataText data = DataText::shown);
std::string messageText(const Message* m);  // "<nil>" for no message

// Peer text made safe for a terminal: every byte 0x00-0x1f and 0x7f, and
// the two bytes of a UTF-8 C1 control (c2 80 to c2 9f), as "\xHH" in
// lower-case hexadecimal; every other byte, UTF-8 included, unchanged.  So
// nothing a peer sends can end a console line early, forge another one, or
// reach the terminal as a control sequence.  Every string of a message goes
// through it in the transcript.
void appendEscaped(std::string& out, std::string_view text);
std::string escapedText(std::string_view text);

std::string qidText(const Qid& q);
std::string permText(FileMode perm);
std::string dirText(const DirEntry& d);
std::string dataText(std::span<const std::uint8_t> data);

}  // namespace vardok
