#pragma once
// Test-only: a parsed entry's field as the tests compare it.
#include <string>

#include "logtail/entry.hpp"

namespace kelvra::logtail {

// The entry's field k, or "<none>" when it has none.
inline std::string field(const LogEntry& e, const std::string& k) {
  auto it = e.Fields.find(k);
  return it == e.Fields.end() ? "<none>" : it->second;
}

}  // namespace kelvra::logtail
