// Starting a program that runs an account's own code (an application's
// command-line entry point, WP-CLI over her WordPress) as the account.
//
// On a node that isolates accounts such a program runs inside the account's
// cage, exactly as her cron jobs and logins do: it starts through the same
// door as the file and git workers (files/launch.hpp: su without -l through
// the account's PAM session, which builds the cage), as the built-in word
// `tool-worker`. That worker reads one request line (the program, its
// arguments, its whole environment and its directory) from its standard
// input, checks from inside that it runs in the account's cage, answers one
// line (`caged`, or the failure) on its standard output, and then replaces
// itself with the program, whose standard input is what follows the line and
// whose output follows the answer. Without isolation the program is started
// directly with only the uid changed, as before.
//
// The program gets exactly the environment its command names (su's own
// variables are dropped), starts in its command's directory and with default
// signal dispositions; its exit status is su's, which is the program's (a
// program ended by a signal reads as su's 128 + the signal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sys/runas.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"

namespace kelvra::files {

struct toolRequest {
  std::string Account;
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::string Dir;
  bool MergeErr = false;  // the program's error output goes where its output goes
};
KV_RECORD(toolRequest, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Program, R"(json:"program")"),
          KV_FIELD(Args, R"(json:"args")"), KV_FIELD(Env, R"(json:"env")"), KV_FIELD(Dir, R"(json:"dir")"),
          KV_FIELD(MergeErr, R"(json:"merge_err,omitempty")"));

struct toolAnswer {
  std::optional<opreg::Failure> Error;
  bool Caged = false;
};
KV_RECORD(toolAnswer, KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Caged, R"(json:"caged")"));

// Whether programs of accounts run caged on this node: its isolation is
// "basic" or "full". A node without node.yaml has none; an unreadable one
// is an error.
base::Result<bool> toolsCaged();

// Runs the command as the account, caged or not (toolsCaged), and answers as
// sys::Execute does. The caged form takes the command's program, arguments,
// environment, directory, input (`input`, `input_fd` or `input_source`),
// extra descriptors, the names it may resolve, output streams (a file for
// the error output too) and sinks and deadline, and calls `started` with
// su's process id; the account's control group takes su and everything
// under it. Refused without starting the program: cage_missing naming the
// account when no cage was built for the session. `stop`, when given, ends
// the run from another thread (sys::RunStop).
sys::Completed runAccountTool(const std::string& user, bool caged, const sys::Command& cmd,
                              sys::RunStop* stop = nullptr);
// Fills sys::accountRunner() with toolsCaged and runAccountTool, so the
// subsystems below this one start their account programs caged too.
void registerAccountRunner();

// The worker side: the built-in word `tool-worker`. Refuses to run as root;
// returns only when the program could not be started.
base::Error RunToolWorker(int in, int out, int err);

}  // namespace kelvra::files
