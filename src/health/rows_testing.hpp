// Test-only: a doctor row's messages in one line, for tests that compare
// keys and arguments in order.
#pragma once

#include <string>
#include <vector>

#include "opreg/message.hpp"

namespace kelvra::health {

// "key{arg=value}" of every message (the key's last part), each followed by
// a space.
inline std::string pieces(const std::vector<opreg::Message>& msgs) {
  std::string out;
  for (const opreg::Message& m : msgs) {
    out += m.Key.substr(m.Key.rfind('.') + 1);
    for (const auto& [k, v] : m.Args) out += "{" + k + "=" + v + "}";
    out += " ";
  }
  return out;
}

}  // namespace kelvra::health
