/*
 * Builds failures as shared, constant values inside base::Error, and shortens caller text that a
 * message quotes.
 */
#include "opreg/failure.hpp"

#include "base/utf8.hpp"

namespace kelvra::opreg {

// The cast holds only while each FailureError is the base part of a Failure; another derived class
// would break it.
std::string detail::FailureError::Message() const { return static_cast<const Failure*>(this)->Message; }

std::string Clip(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    size_t n = base::utf8::DecodeRune(text.substr(end)).size;
    // A character that would cross the limit is left out whole: 63 ASCII bytes and a two-byte
    // character give 63 bytes plus "...".
    if (end + n > kMaxQuoted) break;
    end += n;
  }
  return std::string(text.substr(0, end)) + "...";
}

base::Error FailureOf(Failure f) { return base::Error(std::make_shared<const Failure>(std::move(f))); }

base::Error Fail(std::string code, std::string field, std::string message) {
  Failure f;
  f.Code = std::move(code);
  f.Field = std::move(field);
  f.Message = std::move(message);
  return FailureOf(std::move(f));
}

base::Error Fail(std::string code, std::string field, const kelvra::opreg::Message& msg) {
  Failure f;
  f.Code = std::move(code);
  f.Field = std::move(field);
  f.Message = msg.Text;
  f.MessageMsg = std::make_shared<kelvra::opreg::Message>(msg);
  return FailureOf(std::move(f));
}

}  // namespace kelvra::opreg
