// The translatable detail messages of the backup doctor rows: a message
// with its arguments attached only when there are any, and the age bands
// that the "newest snapshot" and "last restore test" messages share.
#pragma once

#include <map>
#include <string>

#include "base/duration.hpp"
#include "opreg/message.hpp"

namespace kelvra::backup {

inline opreg::Message dm(std::string key, std::string text, std::map<std::string, std::string> args = {}) {
  return opreg::Message{.Key = std::move(key), .Args = std::move(args), .Text = std::move(text)};
}

// The message keyed `stem` followed by the band of the age: "-now" below a
// minute (negative ages too), "-minutes" below an hour, "-hours" below 48
// hours, "-days" from there, each but the first with the argument "n" (the
// whole minutes, hours, or hours divided by 24).
opreg::Message ageMsg(const std::string& stem, std::string text, std::map<std::string, std::string> args,
                      base::Duration age);

}  // namespace kelvra::backup
