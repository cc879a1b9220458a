// The worker side of one request: its state and the shared steps its
// modes use. A mode is one method of `gitWorker` and one row of the mode
// table in worker.cpp. One worker serves one request on one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "git/worker.hpp"

namespace kelvra::git {

// The environment of a command that reaches a remote over SSH, and the
// known-hosts file of the deploy key it uses (empty without a key).
struct SSHSetup {
  std::vector<std::string> env;
  std::string knownHosts;
};

// The worker's state for its one request.
struct gitWorker {
  gitRequest req;
  std::string home;  // the request's home, every link resolved
  bool caged = false;
  std::map<std::string, std::vector<std::string>> overrides;  // per repository directory
  std::string credentialHelper;                                // set by the token modes

  gitResponse run();
  base::Result<std::string> repoPath();
  base::Result<std::vector<std::string>> driverOverrides(const std::string& dir);
  GitRun runGit(const std::string& dir, base::Duration limit, const std::vector<std::string>& env,
                const std::vector<std::string>& args);
  GitRun runInRepo(const std::string& dir, base::Duration limit, const std::vector<std::string>& env,
                   const std::vector<std::string>& args);
  std::vector<std::string> env() const { return gitEnv(home, req.Account); }

  // env with the SSH command appended; host key checking is strict once
  // the repository has a filed host key and the key's known-hosts file exists.
  base::Result<SSHSetup> sshEnv(std::vector<std::string> env) const;
  // The fingerprint SSH accepted for the request's remote host (the first
  // entry when there is no remote), or "" on any problem.
  std::string hostKeyOf(const std::string& knownHosts) const;
  // The host of the request's remote, "" without one or when it is refused.
  std::string remoteHost() const;

  gitResponse probe();
};

}  // namespace kelvra::git
