// The failures of the protocol library.
//
// CodecError is what encoding and decoding report: one fixed text, shown
// unchanged.  Error is what a stream operation reports: end of stream (a
// condition of its own, recognised by identity, never by text), a codec
// failure, or a failed system call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vardok {

struct CodecError {
  std::string text;
  bool operator==(const CodecError&) const = default;
};

// The system's text for an errno value; safe to call from any thread.
std::string errnoText(int errnum);

class Error {
 public:
  enum class Kind { endOfStream, codec, system };

  static Error endOfStream() { return Error(Kind::endOfStream, "EOF"); }
  static Error unexpectedEof() { return Error(Kind::codec, "unexpected EOF"); }
  // A failed system call: "<operation>: <reason>".
  static Error system(std::string_view operation, int errnum);

  Error(CodecError e)
      : kind_(Kind::codec), text_(std::move(e.text)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  bool isEndOfStream() const { return kind_ == Kind::endOfStream; }
  const std::string& text() const { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace vardok
