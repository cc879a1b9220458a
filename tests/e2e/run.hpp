// Runs a built binary as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace kelvra::e2e {

struct Ran {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
};

// Runs `path` with `args` (argv[0] included) and extra "NAME=value"
// environment entries, standard input from /dev/null.
Ran RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});

// The built kelvctl and the test-bed binary.
std::string Kelvctl();
std::string Testbed();

}  // namespace kelvra::e2e
