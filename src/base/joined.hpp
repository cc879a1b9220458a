// Joined errors: one error value holding several (Go's errors.Join). Its text
// is the texts of the held errors, one per line. Is finds a target in any of
// them; AsAny descends into them as Go's errors.As does, where As follows
// only single causes.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::base {

class JoinedError : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  bool Is(const Error& target) const override;
  std::string_view TypeName() const override { return "*errors.joinError"; }
  const std::vector<Error>& Errors() const { return errs_; }

 private:
  std::vector<Error> errs_;
};

// The non-nil errors joined; nil when there are none.
Error Join(std::vector<Error> errs);

// The first value of type T in err's tree, depth first: single causes and
// every error a joined error holds.
template <class T>
const T* AsAny(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e.get())) return p;
    if (auto* j = dynamic_cast<const JoinedError*>(e.get())) {
      for (const Error& held : j->Errors())
        if (const T* p = AsAny<T>(held)) return p;
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace kelvra::base
