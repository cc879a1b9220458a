/*
 * Gives error handles their nil-tolerant methods and the walk along a chain of causes, so callers
 * may unwrap or compare without testing for nil.
 */
#include "base/error.hpp"

namespace kelvra::base {

Error ErrorValue::Unwrap() const { return {}; }
bool ErrorValue::Is(const Error&) const { return false; }

std::string Error::Message() const { return v_ ? v_->Message() : std::string("<nil>"); }
Error Error::Unwrap() const { return v_ ? v_->Unwrap() : Error(); }

namespace {
class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

Error New(std::string text) { return MakeError<TextError>(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  // A nil target matches just a nil err; the loop never visits a nil link.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
    if (e.get()->Is(target)) return true;
  }
  return false;
}

}  // namespace kelvra::base
