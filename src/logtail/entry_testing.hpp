#pragma once
// Test-only: parsed entries as the tests compare them.
#include <string>
#include <vector>

#include "logtail/entry.hpp"

namespace kelvra::logtail {

// The entry's field k, or "<none>" when it has none.
inline std::string field(const LogEntry& e, const std::string& k) {
  auto it = e.Fields.find(k);
  return it == e.Fields.end() ? "<none>" : it->second;
}

// The entries' texts, in order.
inline std::vector<std::string> texts(const std::vector<LogEntry>& es) {
  std::vector<std::string> out;
  for (const LogEntry& e : es) out.push_back(e.Text);
  return out;
}

}  // namespace kelvra::logtail
