// Named validators and enum messages for parameter values.
//
// A field's validate:"name" tag names an entry of the validator table: a
// pattern a valid value must match (a search, so patterns are anchored) and a
// message with one %q for the offending value. The enum-message table gives
// the message for a field whose allowed values are exactly a given list.
// Both tables are filled at start-up (registerValidators) on one thread and
// only read afterwards, without a lock. A validator's pattern is compiled on
// its first use, so a start that checks no value pays nothing for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kelvra::opreg {

namespace detail {
struct LazyPattern;  // the pattern's text, compiled once on first use
}

// A check beyond the pattern: empty when the value passes, else why not.
using ValueCheck = std::string (*)(std::string_view value);

struct Validator {
  std::shared_ptr<detail::LazyPattern> pattern;
  std::string message;       // one %q: the offending value
  ValueCheck check = nullptr;  // run on a value the pattern matched

  // Aborts on a pattern that does not compile (a programming error, which
  // the registry's validation reports first). A value the pattern matches
  // and the check refuses does not match; `reason` (when given) then gets
  // the check's text, and stays empty otherwise.
  bool Matches(std::string_view value, std::string* reason = nullptr) const;
  // The refusal of `value` as a message: `message` with `shown` (the value
  // as messages quote it), then ": " and the check's reason when it has one.
  // Empty when the value matches.
  std::string Refusal(std::string_view value, std::string_view shown) const;
  // Empty, or why the pattern does not compile.
  std::string PatternError() const;
};

// Enters or replaces a validator; its pattern is compiled on first use.
void RegisterValidator(std::string name, std::string_view pattern, std::string message, ValueCheck check = nullptr);
// The validator of that name, or nullptr.
const Validator* LookupValidator(std::string_view name);

// Enters the message for fields whose allowed values are exactly `values`.
void RegisterEnumMessage(const std::vector<std::string>& values, std::string message);
// The message for that list of allowed values, or nullptr for the standard one.
const std::string* EnumMessage(const std::vector<std::string>& values);

// The start-up step: the four named validators and the account-type message.
void registerValidators();

}  // namespace kelvra::opreg
