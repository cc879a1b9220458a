// Failures: the errors an operation gives when it refuses or fails in a way
// its caller should understand.
//
// A `Failure` carries a snake_case code ("invalid_parameter", "not_found",
// ...), the English message, the JSON name of the parameter at fault and an
// optional translatable form of the message. Its error text is the message
// alone. Failures travel inside base::Error as shared values; find one in a
// chain with base::As<Failure>(err) or base::AsShared<Failure>(err).
// base::MarshalJSON writes it as {"code","message","field","message_msg"},
// the last two left out when empty.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/message.hpp"

namespace kelvra::opreg {

namespace detail {
// The error side of Failure; kept apart because Failure's `Message` member
// hides the name of ErrorValue::Message.
class FailureError : public base::ErrorValue {
 public:
  std::string Message() const final;
  std::string_view TypeName() const override { return "*opreg.Failure"; }
};
}  // namespace detail

struct Failure : detail::FailureError {
  std::string Code;
  std::string Message;
  std::string Field;
  std::shared_ptr<kelvra::opreg::Message> MessageMsg;  // absent when not translatable
};

KV_RECORD(Failure,
  KV_FIELD(Code, R"(json:"code")"),
  KV_FIELD(Message, R"(json:"message")"),
  KV_FIELD(Field, R"(json:"field,omitempty")"),
  KV_FIELD(MessageMsg, R"(json:"message_msg,omitempty")"));

// A failure with code, field (may be empty) and message.
base::Error Fail(std::string code, std::string field, std::string message);
// A failure whose message is the text of a translatable message.
base::Error Fail(std::string code, std::string field, const kelvra::opreg::Message& msg);
// Wraps a failure value in an error.
base::Error FailureOf(Failure f);

// The longest caller-supplied text (a parameter's name or value) a message
// or a failure's field quotes whole.
inline constexpr size_t kMaxQuoted = 64;
// `text` cut to kMaxQuoted bytes at a character boundary, with "..." after
// the cut: a failure never echoes a huge input back.
std::string Clip(std::string_view text);

}  // namespace kelvra::opreg
