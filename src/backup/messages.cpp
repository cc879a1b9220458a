/*
 * Picks the key's suffix from the age in whole units, rounded down, and builds the message through
 * dm.
 */
#include "backup/messages.hpp"

namespace kelvra::backup {

opreg::Message ageMsg(const std::string& stem, std::string text, std::map<std::string, std::string> args,
                      base::Duration age) {
  if (age.ns < base::Duration::Minute) return dm(stem + "-now", std::move(text), std::move(args));
  const int64_t hours = age.ns / base::Duration::Hour;
  if (hours < 1) {
    args["n"] = std::to_string(age.ns / base::Duration::Minute);
    return dm(stem + "-minutes", std::move(text), std::move(args));
  }
  if (hours < 48) {
    args["n"] = std::to_string(hours);
    return dm(stem + "-hours", std::move(text), std::move(args));
  }
  // 71 hours give n = 2, while 47 hours and 59 minutes still count as 47 hours.
  args["n"] = std::to_string(hours / 24);
  return dm(stem + "-days", std::move(text), std::move(args));
}

}  // namespace kelvra::backup
