/*
 * Makes errors that keep their own wording yet match one shared value: a plain message error is
 * wrapped in a type whose Is compares the target with ErrNotFound, so callers test the kind, not
 * the text.
 */
#include "state/errors.hpp"

namespace kelvra::state {
namespace {

// Carries the message error; matches ErrNotFound and nothing else.
class NotFoundValue : public base::ErrorValue {
 public:
  explicit NotFoundValue(base::Error msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_.Message(); }
  bool Is(const base::Error& target) const override { return target == ErrNotFound; }
  std::string_view TypeName() const override { return "*state.notFound"; }

 private:
  base::Error msg_;
};

}  // namespace

const base::Error ErrNotFound = base::New("not found");

base::Error NotFoundError(std::string message) {
  return base::MakeError<NotFoundValue>(base::New(std::move(message)));
}

}  // namespace kelvra::state
