#pragma once
// Failures travel as values: an operation gives its result or one error text.

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace gw {

// What a caller may need to tell apart about a failure without reading its text. The text stays what
// the front end and the logs see; most failures are Other.
enum class ErrorKind : std::uint8_t {
  Other,
  TimedOut,  // a time limit ran out
  Busy,      // a device or file is held by another program
};

// One error text, as it reaches the front end or a log line, and its kind.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Other) : text(std::move(t)), kind(k) {}
  explicit Error(const char* t, ErrorKind k = ErrorKind::Other) : text(t), kind(k) {}
  bool operator==(const Error&) const = default;
};

// Builds an Error from text, so `return err("no audio stems");` reads naturally.
inline Error err(std::string text, ErrorKind kind = ErrorKind::Other) { return Error(std::move(text), kind); }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : data_(std::in_place_index<0>, v) {}
  Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, T>)
  Result(U&& v) : data_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : data_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }
  const std::string& error_text() const { return error().text; }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : error_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const& {
    assert(!ok());
    return error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(error_);
  }
  const std::string& error_text() const { return error().text; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace gw

// Returns the error of a failed Result from the enclosing function.
#define GW_TRY_STATUS(expr)                                   \
  do {                                                        \
    auto&& gw_try_r_ = (expr);                                \
    if (!gw_try_r_.ok()) return std::move(gw_try_r_).error(); \
  } while (0)

// Binds the value of a Result to `decl` or returns its error.
#define GW_CONCAT_INNER(a, b) a##b
#define GW_CONCAT(a, b) GW_CONCAT_INNER(a, b)
#define GW_TRY(decl, expr) GW_TRY_IMPL(GW_CONCAT(gw_try_tmp_, __LINE__), decl, expr)
#define GW_TRY_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
