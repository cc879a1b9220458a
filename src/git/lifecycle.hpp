// Bringing repositories under management and ending it: clone, init, adopt,
// forget, remove; and fetch, pull and checkout of a managed one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/registry.hpp"
#include "git/view.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::git {

// Declares the parameter records for making, moving and ending managed repositories, and the
// handlers that take them. Each record pairs a plain struct with a KV_RECORD table, whose strings
// give a field's JSON key, its command-line flag or position, any validation and its help text.
// Most handlers take a call context and one record and answer with a GitChanged or an error, while
// gitBringInLine takes its account, name and mode as separate values. gitNewRepo builds an entry
// without filing it, so a caller that wants the repository kept has to file it afterwards.
struct GitCloneParams {
  std::string Account;
  std::string Name;
  std::string Remote;
  std::string Path;
  std::string Branch;
  std::string Key;
  std::string Token;
};
// Key and Token hold the labels of stored credentials, not the credentials themselves, and a call
// that names both is refused with invalid_parameter. With Path left empty, the name "site" is
// cloned to repos/site.
KV_RECORD(GitCloneParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Remote, R"~(json:"remote" cli:"remote" doc:"the URL to clone (https:// or ssh://)")~"),
          KV_FIELD(Path, R"~(json:"path,omitempty" cli:"path" doc:"where in the home to clone it (default repos/<name>)")~"),
          KV_FIELD(Branch, R"~(json:"branch,omitempty" cli:"branch" doc:"branch to check out")~"),
          KV_FIELD(Key, R"~(json:"key,omitempty" cli:"key" doc:"deploy key label to authenticate with")~"),
          KV_FIELD(Token, R"~(json:"token,omitempty" cli:"token" doc:"access token label to authenticate with over https")~"));

struct GitInitParams {
  std::string Account;
  std::string Name;
  std::string Path;
  std::string Branch;
};
KV_RECORD(GitInitParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Path, R"~(json:"path,omitempty" cli:"path" doc:"where in the home (default repos/<name>)")~"),
          KV_FIELD(Branch, R"~(json:"branch,omitempty" cli:"branch" doc:"the first branch (default main)")~"));

struct GitAdoptParams {
  std::string Account;
  std::string Name;
  std::string Path;
  std::string Key;
  std::string Token;
};
// Unlike clone and init, adopting has no default for the path: a blank one is answered with
// parameter_required.
KV_RECORD(GitAdoptParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"the existing checkout, relative to the home")~"),
          KV_FIELD(Key, R"~(json:"key,omitempty" cli:"key" doc:"deploy key label to authenticate with")~"),
          KV_FIELD(Token, R"~(json:"token,omitempty" cli:"token" doc:"access token label to authenticate with over https")~"));

struct GitForgetParams {
  std::string Account;
  std::string Name;
};
KV_RECORD(GitForgetParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"));

struct GitRemoveParams {
  std::string Account;
  std::string Name;
  // Asked for before the name is looked up, so an unconfirmed call gets confirmation_required even
  // for a name such as "../x".
  bool Confirm = false;
};
KV_RECORD(GitRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"required: this deletes the working copy")~"));

struct GitFetchParams {
  std::string Account;
  std::string Name;
};
KV_RECORD(GitFetchParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"));

struct GitCheckoutParams {
  std::string Account;
  std::string Name;
  std::string Ref;
  // When false, a working copy with uncommitted changes is refused with working_tree_dirty. When
  // true, that check gives way to one for protected branches, and git is run with --force.
  bool Discard = false;
};
KV_RECORD(GitCheckoutParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Ref, R"~(json:"ref" cli:"ref" doc:"branch, tag or commit to switch to")~"),
          KV_FIELD(Discard, R"~(json:"discard,omitempty" cli:"discard" doc:"throw away uncommitted changes")~"));

base::Result<GitChanged> gitClone(opreg::Ctx& ctx, const GitCloneParams& p);
base::Result<GitChanged> gitInit(opreg::Ctx& ctx, const GitInitParams& p);
base::Result<GitChanged> gitAdopt(opreg::Ctx& ctx, const GitAdoptParams& p);
base::Result<GitChanged> gitForget(opreg::Ctx& ctx, const GitForgetParams& p);
base::Result<GitChanged> gitRemove(opreg::Ctx& ctx, const GitRemoveParams& p);

base::Result<GitChanged> gitFetch(opreg::Ctx& ctx, const GitFetchParams& p);
// Takes the fetch record, since a pull needs nothing beyond account and name. It does not make
// merge commits: a diverged branch or a detached HEAD is answered with not_fast_forward.
base::Result<GitChanged> gitPull(opreg::Ctx& ctx, const GitFetchParams& p);
base::Result<GitChanged> gitBringInLine(opreg::Ctx& ctx, std::string_view account, std::string_view name,
                                        std::string_view mode);
base::Result<GitChanged> gitCheckout(opreg::Ctx& ctx, const GitCheckoutParams& p);

// A new entry from a worker run of mode (clone, init or inspect) for the
// repository `name` at `path`; not filed. already_exists when the snapshot
// holds the name.
struct NewRepo {
  GitRepo repo;
  // What the worker answered to the run: the path, the message and, after a clone, the server's
  // host key.
  gitResponse answer;
};
// The request is taken by value, so what is filled in here does not reach the caller's copy.
base::Result<NewRepo> gitNewRepo(opreg::Ctx& ctx, const state::Account& account, const GitRegistry& reg,
                                 std::string_view name, std::string_view path, std::string_view mode, gitRequest req);

}  // namespace kelvra::git
