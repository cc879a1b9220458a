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
// Runs `args` as the user with that uid (its own group, no supplementary
// groups), through setpriv.
Ran RunAs(int uid, std::vector<std::string> args);

// A program run in the background (arguments and environment as for
// RunProgram), for a test that drives it step by step: the test writes to its
// standard input, and waits for what it prints to learn what state it has
// reached. It is killed and waited for at the latest when it goes out of
// scope, so a failed assertion leaves no stray process behind.
class Child {
 public:
  enum class Input { Pipe, Null };
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
        Input input = Input::Pipe);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Writes `bytes` to its standard input.
  void Send(const std::string& bytes);
  // Closes its standard input.
  void CloseInput();
  // Whether `text` shows in its standard output or error within `wait` (a
  // sanitized build on a busy machine takes seconds to start).
  bool Printed(const std::string& text, std::chrono::seconds wait = std::chrono::seconds(60));
  // Closes its standard input, collects the rest of what it prints and waits
  // for it to end. A child silent for a minute hangs: its pipes are closed and
  // it is waited for all the same.
  Ran Wait();

 private:
  // One poll of both pipes, at most `timeout_ms`; false when it timed out.
  bool collect(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int fds_[2] = {-1, -1};
  Ran ran_;
};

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
