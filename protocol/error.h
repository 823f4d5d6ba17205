// The failures of the protocol library.
//
// CodecError is what encoding and decoding report: one fixed text, shown
// unchanged (the texts are listed in codec.h).  Error is what a stream
// operation reports: end of stream (a condition of its own, recognised by
// isEndOfStream(), never by text), a codec failure, a failed system call,
// or the refusal of a reader's memory budget (isOverBudget()).
// Both are plain values that own their text.
#pragma once

#include "cxx20.h"

#include <string>
#include <string_view>
#include <utility>

namespace vardok {

struct CodecError {
  std::string text;
  bool operator==(const CodecError&) const = default;
};

// The system's text for an errno value ("Connection reset by peer"); safe to
// call from any thread.
std::string errnoText(int errnum);

class Error {
 public:
  enum class Kind { endOfStream, codec, system, overBudget };

  // The peer ended the stream between two messages; its text is "EOF".
  static Error endOfStream() { return Error(Kind::endOfStream, "EOF"); }
  // The stream ended inside a message.
  static Error unexpectedEof() { return Error(Kind::codec, "unexpected EOF"); }
  // A MessageReader's budget refused the memory for a message; its text is
  // "memory budget".
  static Error overBudget() { return Error(Kind::overBudget, "memory budget"); }
  // A failed system call: "<operation>: <reason>", e.g. "read: Connection
  // reset by peer".
  static Error system(std::string_view operation, int errnum);

  Error(CodecError e)
      : kind_(Kind::codec), text_(std::move(e.text)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  bool isEndOfStream() const { return kind_ == Kind::endOfStream; }
  bool isOverBudget() const { return kind_ == Kind::overBudget; }
  // The text to show as it is: a codec failure's own, "<operation>:
  // <reason>" for a system call, "EOF" for the end of the stream.
  const std::string& text() const { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace vardok
