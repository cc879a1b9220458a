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

  gitResponse probe();
};

}  // namespace kelvra::git
