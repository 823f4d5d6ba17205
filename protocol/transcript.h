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

std::string qidText(const Qid& q);
std::string permText(FileMode perm);
std::string dirText(const DirEntry& d);
std::string dataText(std::span<const std::uint8_t> data);

}  // namespace vardok
