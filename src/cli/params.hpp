// From words and texts to an operation's typed parameter record, and back.
//
// `ParseCLI` reads the words after an operation's command words (flags,
// positionals, a trailing rest argument, repeated flags, standard-input
// forms) and binds them; `Bind` is the one binding step shared by the
// command line, the HTTPS API and the account socket: text values keyed by
// JSON name plus the set of names given. Refusals of a value are Failures
// "invalid_parameter" naming the parameter; a missing one is a MissingError;
// the command-line grammar gives plain errors. Nothing here keeps state, so
// any thread may call it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "cli/stdin.hpp"
#include "opreg/field.hpp"
#include "opreg/op.hpp"

namespace kelvra::cli {

// What a command line gave: the values and the names given.
struct CLIValues {
  Values values;
  Given given;
};

// The parameter record of `op` from the words after its command words.
base::Result<base::Any> ParseCLI(const opreg::Op& op, const std::vector<std::string>& args);
// The parsing steps alone, without binding.
base::Result<CLIValues> ParseCLIValues(const opreg::Op& op, const std::vector<std::string>& args);
// A new record of op's parameter type from text values.
base::Result<base::Any> Bind(const opreg::Op& op, const Values& values, const Given& given);

// The record as a map keyed by JSON name (bool, int64_t or std::string
// values); secrets unmasked.
base::Result<std::map<std::string, base::Any>> ParamsToMap(const opreg::Op& op, const base::Any& params);
// ParamsToMap with every non-empty secret text replaced by "***".
base::Result<std::map<std::string, base::Any>> RedactedParams(const opreg::Op& op, const base::Any& params);
// The placeholder names of op's route, in order.
std::vector<std::string> PathParams(const opreg::Op& op);

// The usage line without "usage: ", e.g. "alias add <source> [<destination>] [--to TO]".
std::string usageLine(std::string_view command, const std::vector<opreg::Field>& fields);
// Checks one text against the field's allowed values, validator and kind,
// and stores it in `member` (of type `type`).
base::Error assign(void* member, const base::TypeDesc* type, std::string_view text, const opreg::Field& field);

}  // namespace kelvra::cli
