// Parameter fields: what an operation's parameter record says about each of
// its public members, read from the members' tags.
//
//   json:"name,omitempty"   the JSON name (required on every public member)
//   cli:"flag" | cli:"-"    command-line flag, or kept off the command line
//   arg:"1"                 position among the command-line arguments
//   default:"x"             default value (present even when empty)
//   enum:"a,b,c"            allowed values (text members only)
//   validate:"username"     named validator (validator.hpp)
//   doc:"..."               help text
//   required:"" | "true" | "message"
//   secret:"true" stdin:"secret_json_name" repeat:"true" rest:"true" ai:"-"
//
// `Fields` derives the list once per type; the registry caches it per
// operation. Other tags (yaml, ...) are ignored.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::opreg {

struct Field {
  int Index = 0;  // position among all members of the record, private ones counted
  std::string Name;
  std::string CLIFlag;
  int ArgPos = 0;
  base::Kind Kind = base::Kind::String;  // Bool, Int (64-bit) or String
  std::string Doc;
  std::vector<std::string> Enum;
  std::string Default;
  bool HasDefault = false;
  std::string Validate;
  bool Required = false;
  std::string RequiredMsg;
  bool Secret = false;
  std::string StdinFor;
  bool AIWithheld = false;
  bool Rest = false;
  bool Repeat = false;
  bool NoCLI = false;

  // Required, or positional without a default.
  bool IsRequired() const { return Required || (ArgPos > 0 && !HasDefault); }
};

// The fields of a record type's public members in declaration order, or the
// first refusal.
base::Result<std::vector<Field>> Fields(const base::TypeDesc* type);

// Go's lower-case kind name of a type ("struct", "slice", "int64", ...).
std::string KindName(const base::TypeDesc* type);

}  // namespace kelvra::opreg
