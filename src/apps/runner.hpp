// The one way an application's own PHP tools start (installers, database
// upgraders, maintenance switches, status commands): as the hosting account
// that owns the site, never as root, and inside the account's cage when the
// node isolates accounts (files/tool.hpp); with the PHP chosen for the site, also
// for a tool that starts "php" again by name; inside the installation
// directory, with an environment built from nothing and a time limit; and
// with secrets handed over in files only the account can read, masked in
// every failure that reaches a log or a caller.
//
// A runner owns a private work directory in the account's home
// (.kelvra-app-<random>, the account's, mode 0700) holding the PHP shim
// (bin/php), the argument file and wrapper of runArgv, the caller's secret
// files and the tools' temporary files. The account owns that directory, so
// root reaches it only through the descriptor opened when it was made:
// every entry is created with openat(O_NOFOLLOW), owners are set on the
// entry itself, and close removes the tree with unlinkat from that
// descriptor, following no link. A runner is used by one operation at a
// time, has no lock, and is closed on every way out (its destructor closes
// it too).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "wp/runner.hpp"

namespace kelvra::apps {

// The search path every tool gets behind the shim.
inline constexpr std::string_view kAppToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// What runArgv's wrapper prints when its argument file cannot be used, and
// its exit status then.
inline constexpr std::string_view kAppArgvUnusable = "kelvra: the argument file is unusable";
inline constexpr int kAppArgvUnusableStatus = 70;

// The fixed wrapper runArgv starts instead of the script.
std::string_view appArgvWrapper();

class appPHPRunner {
 public:
  ~appPHPRunner();
  appPHPRunner(const appPHPRunner&) = delete;
  appPHPRunner& operator=(const appPHPRunner&) = delete;

  // Values masked in every failure ("…" in their place); never empty.
  std::vector<std::string> secrets;
  // Further environment variables for every tool, after the fixed five.
  std::map<std::string, std::string> extra;

  // Removes the work directory and everything in it; errors are ignored.
  void close();
  // The text with every secret replaced by "…".
  std::string mask(std::string text) const;
  // The search path of the tools: the shim directory first when there is one.
  std::string path() const;
  // Writes a file (mode 0600, the account's) into the work directory and
  // returns its absolute path; invalid_parameter for a name with "/" or "\".
  base::Result<std::string> writeSecretFile(std::string_view name, std::string_view content);
  // The script (relative to the installation) with its arguments on the
  // command line: only for arguments that carry no secret.
  base::Result<std::string> run(const opreg::Ctx& ctx, base::Duration limit, std::string_view script,
                                const std::vector<std::string>& args);
  // The same, with the arguments handed over in the argument file and read
  // back by the wrapper, so they never reach the process list.
  base::Result<std::string> runArgv(const opreg::Ctx& ctx, base::Duration limit, std::string_view script,
                                    const std::vector<std::string>& args);
  // The common part: starts PHP with the absolute script. On a failure the
  // masked standard output is left in `out` when given.
  base::Result<std::string> runAbsolute(const opreg::Ctx& ctx, base::Duration limit, const std::string& script,
                                        std::string_view label, const std::vector<std::string>& args,
                                        std::string* out = nullptr);

  const state::Account& account() const { return acc_; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }
  const std::string& home() const { return home_; }
  const wp::wpPHPChoice& php() const { return php_; }
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  const std::string& workDir() const { return workDir_; }
  // The environment a tool gets, and nothing else.
  std::vector<std::string> environment() const;
  // The arguments after the PHP binary for an absolute script.
  std::vector<std::string> commandLine(const std::string& script, const std::vector<std::string>& args) const;

 private:
  friend base::Result<std::unique_ptr<appPHPRunner>> newAppPHPRunner(const state::Account&, const wp::wpPHPChoice&,
                                                                     const std::string&, const std::string&);
  appPHPRunner() = default;
  base::Error shimPHP();
  base::Result<std::string> scriptPath(std::string_view script) const;

  state::Account acc_;
  int uid_ = -1, gid_ = -1;
  std::string home_;
  wp::wpPHPChoice php_;
  std::string dir_, socket_, workDir_;
  bool shim_ = false;
  bool caged_ = false;  // the node isolates accounts: tools start in the cage
  int homeFd_ = -1, dirFd_ = -1;
  std::string workName_;
};

// A runner for the account's tools in the installation directory `dir`,
// with its work directory made; the caller sets secrets and extra.
base::Result<std::unique_ptr<appPHPRunner>> newAppPHPRunner(const state::Account& acc, const wp::wpPHPChoice& php,
                                                            const std::string& dir, const std::string& socket);

// The arguments as a label shows them: an option's value after "=" and
// every plain argument after the first become "…".
std::vector<std::string> appRedact(const std::vector<std::string>& args);

// Fills the card's PHP and certificate fields from the installation's
// website; nothing changes without one.
void appFillEnvironment(AppCard& card, const appInstance* inst);

}  // namespace kelvra::apps
