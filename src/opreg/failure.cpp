#include "opreg/failure.hpp"

namespace kelvra::opreg {

std::string detail::FailureError::Message() const { return static_cast<const Failure*>(this)->Message; }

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
