// The text of `systemctl show --property=... <unit>...`: one block per unit,
// blocks split at blank lines, lines trimmed and cut at the first "=".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvra::sys {

using unitProperties = std::map<std::string, std::string, std::less<>>;

// The properties of every block by its Id (blocks without an Id dropped;
// lines without "=" skipped); a unit whose Id ends in ".service" is entered
// under both names. A later block of the same Id replaces an earlier one.
std::map<std::string, unitProperties> parseUnitShow(std::string_view out);

// The value of one property, or empty when the block lacks it.
inline std::string propertyOf(const unitProperties& props, std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

}  // namespace kelvra::sys
