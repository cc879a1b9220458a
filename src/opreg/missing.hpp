// MissingError: a parameter that must be given was not.
//
// It is not a Failure: the command line prints it as text, while task records
// and the agent's error responses turn it into a Failure with Code() as code
// and the field's JSON name as field.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/field.hpp"

namespace kelvra::opreg {

class MissingError : public base::ErrorValue {
 public:
  explicit MissingError(Field f) : field_(std::move(f)) {}
  // The field's RequiredMsg, else "<json name> is required".
  std::string Message() const override;
  std::string_view TypeName() const override { return "*opreg.MissingError"; }
  std::string Code() const { return "parameter_required"; }
  const Field& field() const { return field_; }

 private:
  Field field_;
};

base::Error Missing(const Field& f);

}  // namespace kelvra::opreg
