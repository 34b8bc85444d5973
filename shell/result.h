// What a step that can fail gives back: its value, or the text (or record) saying why there is none.
// Every fallible call in the public interface of a header of the frame or of either program
// answers with a Result; none reports failure through an out-parameter, a flag or an optional
// whose presence means an error. Two kinds of call are not fallible in that sense and answer
// plainly: a question, whose bool is the answer and whose "cannot be told" is the safe "no"
// (os::exists, os::isDirectory, os::loopbackListenerIsOurs, os::loopbackPeerIsOurs), and a reading
// that has a stated value for "the system gives none" ("" for an unknown path or host name, 0 for
// a size that cannot be read). Out-parameters remain in two places: writers that add to what their
// caller owns (a handler's Response, appendJsonString, MetricsWriter), whose output it is, and
// private or file-local helpers, whose bool says whether they succeeded and whose out-parameter
// holds what they read or why they failed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vesk {

// The failing side of a Result, so that `return failure("why")` converts to any Result<T>.
template <class E>
struct Failure {
  E why;
};

inline Failure<std::string> failure(std::string why) { return {std::move(why)}; }

template <class E>
Failure<E> failureOf(E why) {
  return {std::move(why)};
}

template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : held_(std::in_place_index<1>, std::move(f.why)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; asking a failed Result for it throws std::bad_variant_access.
  T& value() & { return std::get<0>(held_); }
  const T& value() const& { return std::get<0>(held_); }
  // From a temporary the value is moved out, so that nothing refers into the dead Result.
  T value() && { return std::get<0>(std::move(held_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` for a caller that has no use for the reason.
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T valueOr(T fallback) && { return ok() ? std::get<0>(std::move(held_)) : std::move(fallback); }

  // Why there is no value; asking a successful Result for it throws std::bad_variant_access.
  const E& error() const { return std::get<1>(held_); }

 private:
  std::variant<T, E> held_;
};

// A step with nothing to give back but its success; dropping one unread is a warning.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> f) : why_(std::move(f.why)) {}

  bool ok() const { return !why_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Why it failed; asking a successful one throws std::bad_optional_access.
  const E& error() const { return why_.value(); }

 private:
  std::optional<E> why_;
};

using Status = Result<void>;

}  // namespace vesk
