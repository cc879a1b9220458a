// The read operations: an account's repositories, keys and tokens; one
// repository as its working copy is now; its status, history, branches and
// a comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/keys.hpp"
#include "git/tokens.hpp"
#include "git/view.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::git {

struct GitListParams {
  std::string Account;
};
KV_RECORD(GitListParams, KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"));

// Shared by gitGet, gitStatus and gitBranches, which need nothing but the account and the
// repository's name.
struct GitRepoParams {
  std::string Account;
  std::string Name;
};
KV_RECORD(GitRepoParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"));

struct GitLogParams {
  std::string Account;
  std::string Name;
  // Empty reads from HEAD.
  std::string Ref;
  // 0 asks for the worker's default. A number above the maximum also falls back to the default
  // rather than being lowered to the maximum.
  int64_t Limit = 0;
};
// The ~ in the raw string delimiter is needed: the text for Limit has a closing parenthesis right
// before a quote, which would end a plain R"( literal early.
KV_RECORD(GitLogParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Ref, R"~(json:"ref,omitempty" cli:"ref" doc:"branch, tag or commit to read from")~"),
          KV_FIELD(Limit, R"~(json:"limit,omitempty" cli:"limit" doc:"how many commits (default 50, at most 200)")~"));

struct GitDiffParams {
  std::string Account;
  std::string Name;
  // Refused by gitDiff unless To is given as well.
  std::string From;
  // Given alone, the working tree is compared with this revision; with From, the two revisions are
  // compared with each other.
  std::string To;
  // Chooses what is returned, not what is computed: without it gitDiff leaves the patch text
  // empty.
  bool Patch = false;
};
KV_RECORD(GitDiffParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(From, R"~(json:"from,omitempty" cli:"from" doc:"the older side; the working tree if left out")~"),
          KV_FIELD(To, R"~(json:"to,omitempty" cli:"to" doc:"the newer side")~"),
          KV_FIELD(Patch, R"~(json:"patch,omitempty" cli:"patch" doc:"include the patch text, not only the summary")~"));

struct GitList {
  std::string Account;
  // Built from the registry without a worker answer, so Live is unset in these.
  std::vector<GitRepoView> Repos;
  std::vector<GitKeyView> Keys;
  std::vector<GitTokenView> Tokens;
  // False when the probe failed for whatever reason, not just when git is missing. The three lists
  // are filled either way.
  bool Available = false;
  std::string Version;
};
KV_RECORD(GitList, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Repos, R"(json:"repos")"),
          KV_FIELD(Keys, R"(json:"keys")"), KV_FIELD(Tokens, R"(json:"tokens")"),
          KV_FIELD(Available, R"(json:"available")"), KV_FIELD(Version, R"(json:"version,omitempty")"));

// The working copy's state from one "inspect" answer, flat rather than nested as in GitRepoView,
// with the names and path taken from the registry.
struct GitStatusView {
  std::string Account;
  std::string Name;
  std::string Path;
  std::string Branch;
  bool Detached = false;
  // Unset when the worker's answer holds no commit.
  std::optional<GitCommit> Head;
  bool Dirty = false;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<GitChange> Changes;
};
KV_RECORD(GitStatusView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Branch, R"(json:"branch,omitempty")"),
          KV_FIELD(Detached, R"(json:"detached,omitempty")"), KV_FIELD(Head, R"(json:"head,omitempty")"),
          KV_FIELD(Dirty, R"(json:"dirty")"), KV_FIELD(Ahead, R"(json:"ahead,omitempty")"),
          KV_FIELD(Behind, R"(json:"behind,omitempty")"), KV_FIELD(Changes, R"(json:"changes")"));

struct GitLogView {
  std::string Account;
  std::string Name;
  // The ref as requested, not resolved: it stays empty when HEAD was read.
  std::string Ref;
  std::vector<GitCommit> Commits;
  // Set when as many commits came back as the limit allows. A history of exactly 50 commits read
  // with a limit of 50 reports true, so it means there may be more.
  bool Truncated = false;
};
KV_RECORD(GitLogView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Ref, R"(json:"ref,omitempty")"), KV_FIELD(Commits, R"(json:"commits")"),
          KV_FIELD(Truncated, R"(json:"truncated")"));

struct GitBranchView {
  std::string Account;
  std::string Name;
  // Local branches first, then remote ones, as the worker reads them in that order.
  std::vector<GitBranch> Branches;
  // Set once the worker's cap is reached. Local branches count towards the same cap, so remote
  // ones are the first to be left out.
  bool Truncated = false;
};
KV_RECORD(GitBranchView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Branches, R"(json:"branches")"), KV_FIELD(Truncated, R"(json:"truncated")"));

struct GitDiffView {
  std::string Account;
  std::string Name;
  std::string From;
  std::string To;
  // One row per changed file, up to the worker's cap. A binary file has its flag set and no line
  // counts.
  std::vector<GitDiffRow> Stat;
  // Empty when not asked for, and also when the summary succeeded but the patch run failed.
  std::string Patch;
  // True when the rows or the patch text were cut.
  bool Truncated = false;
};
KV_RECORD(GitDiffView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(From, R"(json:"from,omitempty")"), KV_FIELD(To, R"(json:"to,omitempty")"),
          KV_FIELD(Stat, R"(json:"stat")"), KV_FIELD(Patch, R"(json:"patch,omitempty")"),
          KV_FIELD(Truncated, R"(json:"truncated")"));

base::Result<GitList> gitList(opreg::Ctx& ctx, const GitListParams& p);
// Asks the worker up to twice, for the working copy and for the releases. Either failure still
// yields the registry's view.
base::Result<GitRepoView> gitGet(opreg::Ctx& ctx, const GitRepoParams& p);
base::Result<GitStatusView> gitStatus(opreg::Ctx& ctx, const GitRepoParams& p);
// Checks Ref before anything is loaded, so a bad ref is reported ahead of an unknown repository.
base::Result<GitLogView> gitLog(opreg::Ctx& ctx, const GitLogParams& p);
base::Result<GitBranchView> gitBranches(opreg::Ctx& ctx, const GitRepoParams& p);
// Checks From and To, then their combination, before the repository is looked up.
base::Result<GitDiffView> gitDiff(opreg::Ctx& ctx, const GitDiffParams& p);

}  // namespace kelvra::git
