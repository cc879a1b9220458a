// Runs a built binary as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// A daemon run from a built binary, its standard error written to `log`.
// It is stopped (SIGTERM, then waited for) by Stop or, at the latest, when it
// goes out of scope, so a failed assertion leaves no stray process behind.
class Daemon {
 public:
  Daemon(const std::string& path, const std::vector<std::string>& args, const std::string& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Whether `text` shows in the log within `wait` (a sanitized build on a
  // busy machine takes seconds to start).
  bool Logged(const std::string& text, std::chrono::seconds wait = std::chrono::seconds(60)) const;
  // Stops the daemon; its wait status.
  int Stop();

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The built kelvctl and the test-bed binary.
std::string Kelvctl();
std::string Testbed();

}  // namespace kelvra::e2e
