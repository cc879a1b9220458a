/*
 * Turns errno numbers into error values with lower-case texts and finds the number again in an
 * error that wraps others. PathErrorValue keeps an ErrnoError as its cause, which is how ErrnoOf
 * reaches the number.
 */
#include "sys/oserror.hpp"

#include <cctype>
#include <cstring>

namespace kelvra::sys {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns a text that may lie outside `buf`, so its result is used and not
  // the buffer.
  std::string text = strerror_r(code, buf, sizeof buf);
  // "Input/output error" gets a small first letter, while two leading capitals, as in "RFS
  // specific error", are kept.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrnoError::Message() const { return ErrnoText(code_); }

bool ErrnoError::Is(const base::Error& target) const {
  auto* other = dynamic_cast<const ErrnoError*>(target.get());
  return other && other->code_ == code_;
}

PathErrorValue::PathErrorValue(std::string op, std::string path, int code)
    : op_(std::move(op)), path_(std::move(path)), errno_(Errno(code)) {}

std::string PathErrorValue::Message() const { return op_ + " " + path_ + ": " + errno_.Message(); }

base::Error Errno(int code) { return base::MakeError<ErrnoError>(code); }

base::Error PathError(std::string_view op, std::string_view path, int code) {
  return base::MakeError<PathErrorValue>(std::string(op), std::string(path), code);
}

int ErrnoOf(const base::Error& err) {
  auto* e = base::As<ErrnoError>(err);
  return e ? e->code() : 0;
}

}  // namespace kelvra::sys
