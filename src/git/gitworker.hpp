// The worker side of one request: its state and the shared steps its
// modes use. A mode is one method of `gitWorker` and one row of the mode
// table in worker.cpp. One worker serves one request on one thread.
#pragma once

#include <map>
#include <optional>
#include <set>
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

  // The working copy at dir as the views show it: branch, head, origin,
  // changes (at most 1000, then truncated), ahead/behind its upstream. Each
  // command that fails only leaves its fields empty.
  gitResponse describe(const std::string& dir);
  // The checked-out branch, "" when HEAD is detached or git cannot tell.
  std::string currentBranch(const std::string& dir);
  // branch_protected when the checked-out branch is one of the request's
  // protected names; `doing` says what the caller is about to do.
  base::Error refuseIfProtected(const std::string& dir, std::string_view doing);

  // The fingerprint ssh-keygen lists for a public key file, "" on any problem.
  std::string fingerprint(const std::string& pub) const;
  // The account's token files and the shared credential helper.
  std::string tokenDir() const;
  std::string tokenPath(std::string_view label) const;
  base::Result<std::string> writeCredHelper() const;
  // env with the request's token put in force (the helper becomes the
  // worker's credential helper); unchanged without a token.
  base::Result<std::vector<std::string>> credEnv(std::vector<std::string> env);
  // The environment of a command that reaches the remote: SSH, then token.
  base::Result<SSHSetup> remoteEnv(std::vector<std::string> env);

  gitResponse probe();
  gitResponse inspect();
  gitResponse keygen();
  gitResponse keyRemove();
  gitResponse tokenWrite();
  gitResponse tokenRemove();
  gitResponse clone();
  gitResponse initRepo();
  gitResponse remove();
  gitResponse fetch(bool pull);
  gitResponse fetchOnly() { return fetch(false); }
  gitResponse pull() { return fetch(true); }
  gitResponse checkout();
  gitResponse log();
  gitResponse branches();
  gitResponse diff();

  // The short name of the branch HEAD follows on a remote, or no_upstream.
  base::Result<std::string> upstreamOf(const std::string& dir);
  // Up to 50 commits of a range, newest first; a range git refuses is none.
  base::Result<std::vector<GitCommit>> commitsBetween(const std::string& dir, const std::string& range);
  // The paths a range changed; a range git refuses changed none.
  base::Result<std::set<std::string>> changedPaths(const std::string& dir, const std::string& range);
  gitResponse divergence();
  gitResponse branchSave();
  gitResponse reset();

  // The request's deploy root inside the home, not the home itself and not
  // containing or contained in the checkout at repoDir.
  base::Result<std::string> deployRoot(const std::string& repoDir);
  // <root>/current switched to releases/<name> by one rename.
  base::Error flipCurrent(const std::string& root, const std::string& name);
  // Removes the release directories past the newest max(keep, 2), never the
  // new or the previous one; the names removed.
  std::vector<std::string> prune(const std::string& releasesDir, const std::string& fresh,
                                 const std::string& previous, int64_t keep);
  // Path, Current and Releases of a deploy root.
  gitResponse listing(const std::string& root);
  gitResponse deployCheck();
  gitResponse releases();
  gitResponse deploy();
  gitResponse rollback();
};

// The path of abs, which lies inside home, relative to home; "" for home itself.
std::string relIn(const std::string& home, const std::string& abs);
// The last element of the link's target at path, "" when it is no link.
std::string readLinkName(const std::string& path);
// The release directories, newest first; none when unreadable.
std::vector<GitReleaseOnDisk> readReleases(const std::string& dir, const std::string& current);

// One line of the commit format (hash, short hash, subject, author, date
// joined by 0x1F), or none.
std::optional<GitCommit> parseGitCommit(std::string_view line);
// git status --porcelain=v1 -z, renames and copies as one change.
std::vector<GitChange> parseGitStatus(std::string_view out);

// "--pretty=format:" with the commit fields joined by 0x1F.
inline constexpr std::string_view kCommitFormat = "--pretty=format:%H%x1f%h%x1f%s%x1f%an%x1f%aI";
// Bounds of the read modes.
inline constexpr int64_t kDefaultLog = 50, kMaxLog = 200;
inline constexpr size_t kMaxBranches = 500, kMaxStatRows = 1000, kMaxPatch = 524288;
// text cut to at most max bytes at a UTF-8 character boundary; whether it was cut.
bool cutAtCharacter(std::string& text, size_t max);

// A description keeps this many changes.
inline constexpr size_t kMaxChanges = 1000;

}  // namespace kelvra::git
