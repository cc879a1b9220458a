// Test-only helpers shared by the zone suites. Never included by shipped code.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/failure.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::zone::testing {

// The code and the field of an operation failure; empty for a plain error.
inline std::string failureCode(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}
inline std::string failureField(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Field : "";
}

// dig +short +norec at a server of the bed, its lines sorted: a server may
// rotate the records of a set.
inline std::string digSorted(const std::string& server, const std::string& name, const std::string& type) {
  auto r = kelvra::testing::Bed::Shared().Exec({"dig", "+short", "+norec", "@" + server, name, type});
  std::vector<std::string> lines;
  std::string line;
  for (char c : r.out)
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace kelvra::zone::testing
