// Joined errors: one error value holding several (Go's errors.Join). Its text
// is the texts of the held errors, one per line. base::Is finds a target in
// any of them; AsAny and Each descend into them, where base::As follows only
// single causes.
//
// Kept here beside the ACME errors until base's error chain learns to hold
// several causes itself.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::acme {

class JoinedError : public base::ErrorValue {
 public:
  explicit JoinedError(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  bool Is(const base::Error& target) const override;
  std::string_view TypeName() const override { return "*errors.joinError"; }
  const std::vector<base::Error>& Errors() const { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

// The non-nil errors joined; nil when there are none.
base::Error Join(std::vector<base::Error> errs);

// The first value of type T in err's tree, depth first: single causes and
// every error a joined error holds.
template <class T>
const T* AsAny(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e.get())) return p;
    if (auto* j = dynamic_cast<const JoinedError*>(e.get())) {
      for (const base::Error& held : j->Errors())
        if (const T* p = AsAny<T>(held)) return p;
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace kelvra::acme
