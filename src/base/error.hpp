// Errors as values.
//
// An `Error` is a cheap, copyable, nil-able handle to an immutable error value.
// Errors form chains: a value may wrap a cause (`Unwrap`), and `Is`/`As` walk
// the chain the way Go's errors package does. `Errorf` (fmt.hpp) keeps a `%w`
// argument as the cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra::base {

class Error;

// One link of an error chain. Subclass it for errors callers must recognise
// by type (`As`), such as opreg::Failure.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text, as Go's Error() method.
  virtual std::string Message() const = 0;
  // The wrapped cause, or a nil error.
  virtual Error Unwrap() const;
  // Optional equivalence hook for `Is`, like Go's Is(target) method.
  virtual bool Is(const Error& target) const;
  // Type name printed by %T, Go-style ("*errors.errorString").
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  bool IsNil() const { return v_ == nullptr; }
  // The message; "<nil>" for a nil error, as Go prints it.
  std::string Message() const;
  Error Unwrap() const;
  const ErrorValue* get() const { return v_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return v_; }

  // Identity: two handles to the same value (Go's == on pointer errors).
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with a fixed text (Go's errors.New). Each call makes a new
// identity, so a package-level sentinel is made once and compared with `Is`.
Error New(std::string text);

// Makes an error of a custom ErrorValue subclass.
template <class T, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// Reports whether any error in err's chain is target (or says it is, through
// the ErrorValue::Is hook).
bool Is(const Error& err, const Error& target);

// The first value in err's chain of type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e.get())) return p;
  }
  return nullptr;
}

// The shared handle of the first value in err's chain of type T.
template <class T>
std::shared_ptr<const T> AsShared(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto p = std::dynamic_pointer_cast<const T>(e.shared())) return p;
  }
  return nullptr;
}

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

// Builds the error side of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A Result<void> that succeeded.
inline Result<void> Ok() { return {}; }

}  // namespace kelvra::base
