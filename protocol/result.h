// Result<T, E>: a value or a failure, returned by every operation that can
// fail and checked by the caller right after the call.  No exceptions cross
// the wire path.
//
//   Result<Message> r = readMessage(stream);
//   if (!r) { if (r.error().isEndOfStream()) return; log(r.error().text()); }
//   Message m = std::move(r).value();
//
// A Result owns its value or its failure.  value() on a failure, or error()
// on a success, is a programming error that asserts in a debug build: test
// ok() (or the Result itself) first.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "error.h"

namespace vardok {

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
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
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
    assert(!ok());
    return *e_;
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void, Error>;

}  // namespace vardok
