/*
 * Words the error for an absent required parameter, the field's own text taking precedence.
 */
#include "opreg/missing.hpp"

namespace kelvra::opreg {

std::string MissingError::Message() const {
  return field_.RequiredMsg.empty() ? field_.Name + " is required" : field_.RequiredMsg;
}

base::Error Missing(const Field& f) { return base::MakeError<MissingError>(f); }

}  // namespace kelvra::opreg
