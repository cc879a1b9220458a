// Standard-input forms of secret parameters.
//
// A secret typed as a flag value shows in the process list, so every secret
// with a flag also has a yes/no flag that reads it from standard input
// instead: a declared companion (a yes/no field tagged stdin:"<secret>") or
// the implicit "<flag>-stdin". `StdinForms` derives an operation's forms
// from its field list; the registry's validation reports its refusals, the
// command-line parser declares and resolves the forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/field.hpp"

namespace kelvra::opreg {

struct StdinForm {
  Field Secret;                    // the secret text parameter the form fills
  std::string Flag;                // the form's flag, without dashes
  std::optional<Field> Companion;  // the yes/no parameter carrying the flag, if any
};

// The forms sorted by Flag, or the first refusal of a bad declaration.
base::Result<std::vector<StdinForm>> StdinForms(const std::vector<Field>& fields);

}  // namespace kelvra::opreg
