// When a working copy and the branch it follows went apart: what diverged,
// keeping the node's own commits under a name, taking the remote's version
// back, and the branches on which work is never thrown away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/view.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::git {

struct GitDivergenceParams {
  std::string Account;
  std::string Name;
};
KV_RECORD(GitDivergenceParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"));

// The branch list given here replaces the stored one.
struct GitProtectParams {
  std::string Account;
  std::string Name;
  // Holds several names in one string, which gitProtect takes apart with textfmt::splitList; empty
  // means that no branch stays protected.
  std::string Branch;
};
KV_RECORD(GitProtectParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Branch, R"~(json:"branch,omitempty" cli:"branch" repeat:"true" doc:"branch names to protect; leave out to protect none")~"));

// Branch must not be blank and has to pass gitCheckRef before the repository is loaded.
struct GitBranchSaveParams {
  std::string Account;
  std::string Name;
  std::string Branch;
};
KV_RECORD(GitBranchSaveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Branch, R"~(json:"branch" arg:"2" doc:"the name to keep this work under")~"));

struct GitResetParams {
  std::string Account;
  std::string Name;
  // Defaults to false, so a caller that leaves it out gets confirmation_required and nothing is
  // reset.
  bool Confirm = false;
};
KV_RECORD(GitResetParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"required: every commit that is only here goes")~"));

// Filled field by field from the worker's answer. A repository without an upstream produces an
// error instead of a view with an empty Upstream.
struct GitDivergenceView {
  std::string Account;
  std::string Name;
  std::string Branch;
  std::string Upstream;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Diverged = false;
  bool Dirty = false;
  // Commits reachable from HEAD but not from the upstream; RemoteOnly is the reverse. Each list
  // stops at 50 entries, and Truncated does not report that.
  std::vector<GitCommit> LocalOnly;
  std::vector<GitCommit> RemoteOnly;
  // Paths changed on both sides since the merge base, in sorted order. Empty as well when the two
  // histories share no ancestor.
  std::vector<std::string> Overlap;  // never null
  // Speaks of Overlap alone: set when more than 200 paths were found and the rest dropped.
  bool Truncated = false;
};
KV_RECORD(GitDivergenceView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Branch, R"(json:"branch,omitempty")"), KV_FIELD(Upstream, R"(json:"upstream")"),
          KV_FIELD(Ahead, R"(json:"ahead")"), KV_FIELD(Behind, R"(json:"behind")"),
          KV_FIELD(Diverged, R"(json:"diverged")"), KV_FIELD(Dirty, R"(json:"dirty")"),
          KV_FIELD(LocalOnly, R"(json:"local_only,omitempty")"), KV_FIELD(RemoteOnly, R"(json:"remote_only,omitempty")"),
          KV_FIELD(Overlap, R"(json:"overlap")"), KV_FIELD(Truncated, R"(json:"truncated,omitempty")"));

// Changes neither branch; it compares with the upstream as the clone has it recorded.
base::Result<GitDivergenceView> gitDivergence(opreg::Ctx& ctx, const GitDivergenceParams& p);
// Works on the registry alone and starts no worker, so the repository itself is left as it is.
base::Result<GitChanged> gitProtect(opreg::Ctx& ctx, const GitProtectParams& p);
// Fails with already_exists when the name is taken; the existing branch is not moved.
base::Result<GitChanged> gitBranchSave(opreg::Ctx& ctx, const GitBranchSaveParams& p);
// Discards local commits and uncommitted changes to tracked files. Calling gitBranchSave first
// keeps the commits reachable, but not the uncommitted changes.
base::Result<GitChanged> gitReset(opreg::Ctx& ctx, const GitResetParams& p);

}  // namespace kelvra::git
