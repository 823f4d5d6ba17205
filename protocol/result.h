// Result<T, E>: a value or a failure, returned by every operation that can
// fail and checked by the caller right after the call.  No exceptions cross
// the wire path.
//
//   Result<Message> r = readMessage(stream);
//   if (!r) { if (r.error().isEndOfStream()) return; log(r.error().text()); }
//   Message m = std::move(r).value();
//
// A Result owns its value or its failure.  value() on a failure, or error()
// on a success, is a programming error: in every build type it writes a line
// naming the misuse to standard error and aborts the program, so it is never
// undefined behaviour or an exception.  Test ok() (or the Result itself)
// first.
#pragma once

#include "cxx20.h"

#include <optional>
#include <utility>
#include <variant>

#include "error.h"

namespace vardok {

// Ends the program for a misused Result: `what` names the misuse.  Its
// line goes where the codec's diagnostic line goes (setDiagnosticSink in
// codec.h): in the programs through the one lock for lines, so that it
// never starts inside a console or log line; with no sink set, to standard
// error in one write(2).  A standard error that cannot be written loses
// the line, not the abort.
[[noreturn]] void resultMisuse(const char* what) noexcept;

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Taken by reference, so that a large value (a decoded Message) is moved
  // into the result once rather than twice.
  Result(const T& value)
      : v_(std::in_place_index<0>, value) {}  // NOLINT(google-explicit-constructor)
  Result(T&& value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(const E& error)
      : v_(std::in_place_index<1>, error) {}  // NOLINT(google-explicit-constructor)
  Result(E&& error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value, in place; std::move(result).value() moves it out.
  T& value() & { return valueOf(*this); }
  const T& value() const& { return valueOf(*this); }
  T&& value() && { return std::move(valueOf(*this)); }
  const E& error() const {
    const E* e = std::get_if<1>(&v_);
    if (e == nullptr) resultMisuse("vardok::Result: error() called on a success");
    return *e;
  }

 private:
  // The value of `self`, a Result or a const one.
  template <class Self>
  static auto& valueOf(Self& self) {
    auto* v = std::get_if<0>(&self.v_);
    if (v == nullptr) resultMisuse("vardok::Result: value() called on a failure");
    return *v;
  }

  std::variant<T, E> v_;
};

// Success carries nothing; failure carries E.  Status is the result of an
// operation on a stream.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    if (!e_) resultMisuse("vardok::Result: error() called on a success");
    return *e_;
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void, Error>;

}  // namespace vardok
