// Reading secrets from standard input on the command line.
//
// At most one value is read from standard input per invocation, at most
// 1 MiB, trimmed of surrounding white space. `resolveStdin` applies an
// operation's standard-input forms (opreg/stdin_forms.hpp) to the values a
// command line produced; `refuseAPICompanion` refuses a companion flag sent
// over the API; `ReadStdinSecret` serves the built-in commands' own
// "--x-stdin" flags.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/stdin_forms.hpp"

namespace kelvra::cli {

// Text values keyed by JSON name, and the names the caller gave.
using Values = std::map<std::string, std::string>;
using Given = std::set<std::string>;

// The most standard input may hold.
inline constexpr size_t kStdinCap = 1 << 20;

// Applies the forms: drops companions from both maps and, for the one form
// requested (flag -> given as true), reads its secret into the maps.
base::Error resolveStdin(const std::vector<opreg::StdinForm>& forms, const std::map<std::string, bool>& requested,
                         Values& values, Given& given);

// Refuses a companion whose value reads as true: it is a command-line form.
base::Error refuseAPICompanion(std::string_view value, const opreg::StdinForm& form);

// Reads one bounded, trimmed, non-empty value from standard input; `flag`
// and `what` name it in messages.
base::Result<std::string> readStdinValue(std::string_view flag, std::string_view what);
// The same from any descriptor (tests).
base::Result<std::string> readStdinValueFrom(int fd, std::string_view flag, std::string_view what);

// For built-in commands: refuses both forms at once, else reads the value.
base::Result<std::string> ReadStdinSecret(std::string_view flag, std::string_view stdin_flag, std::string_view what,
                                          bool both_given);


}  // namespace kelvra::cli
