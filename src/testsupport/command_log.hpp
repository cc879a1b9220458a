// Test-only: every command the process runner starts while a CommandLog
// lives, as "program arg arg", through the runner's observer.
#pragma once

#include <string>
#include <vector>

#include "sys/process.hpp"

namespace kelvra::testing {

class CommandLog {
 public:
  CommandLog() {
    sys::SetExecuteObserverForTesting([this](const sys::Command& c) {
      std::string line = c.program;
      for (const std::string& a : c.args) line += " " + a;
      lines_.push_back(std::move(line));
    });
  }
  ~CommandLog() { sys::SetExecuteObserverForTesting(nullptr); }
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // The commands whose text starts with `prefix`.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kelvra::testing
