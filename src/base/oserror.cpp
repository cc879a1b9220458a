/*
 * Turns errno numbers into error values and back: the factories store just the number, its text is
 * made when Message is called, and ErrnoOf reads the number out again.
 */
#include "base/oserror.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kelvra::base {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r may return a text held outside buf, so its result is used, not buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // A second capital marks an acronym: "No such file" becomes "no such file", but a text starting
  // "RPC" keeps its case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrnoError::Message() const { return ErrnoText(code_); }

bool ErrnoError::Is(const Error& target) const {
  auto* other = dynamic_cast<const ErrnoError*>(target.get());
  return other && other->code_ == code_;
}

PathErrorValue::PathErrorValue(std::string op, std::string path, int code)
    : op_(std::move(op)), path_(std::move(path)), errno_(Errno(code)) {}

std::string PathErrorValue::Message() const { return op_ + " " + path_ + ": " + errno_.Message(); }

Error Errno(int code) { return MakeError<ErrnoError>(code); }

Error PathError(std::string_view op, std::string_view path, int code) {
  return MakeError<PathErrorValue>(std::string(op), std::string(path), code);
}

int ErrnoOf(const Error& err) {
  auto* e = As<ErrnoError>(err);
  return e ? e->code() : 0;
}

const Error& ErrNotExist() {
  static const Error e = Errno(ENOENT);
  return e;
}

}  // namespace kelvra::base
