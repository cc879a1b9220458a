// Deployments: a repository publishes commits as releases under a deploy
// root of the home (<root>/releases/<name>), served through the link
// <root>/current, which a rename switches in one step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/view.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::git {

struct GitDeployConfigureParams {
  std::string Account;
  std::string Name;
  std::string Root;
  std::string Ref;
  int64_t Keep = 0;
};
KV_RECORD(GitDeployConfigureParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Root, R"~(json:"root" cli:"root" doc:"the releases directory, relative to the home")~"),
          KV_FIELD(Ref, R"~(json:"ref,omitempty" cli:"ref" doc:"branch or tag to publish (default the repository's branch)")~"),
          KV_FIELD(Keep, R"~(json:"keep,omitempty" cli:"keep" doc:"how many releases to keep (at least 2, default 5)")~"));

struct GitDeployParams {
  std::string Account;
  std::string Name;
  std::string Ref;
};
KV_RECORD(GitDeployParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Ref, R"~(json:"ref,omitempty" cli:"ref" doc:"branch, tag or commit to publish")~"));

struct GitRollbackParams {
  std::string Account;
  std::string Name;
  std::string Release;
};
KV_RECORD(GitRollbackParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"repository name")~"),
          KV_FIELD(Release, R"~(json:"release,omitempty" cli:"release" doc:"which release (default the one before the current)")~"));

base::Result<GitChanged> gitDeployConfigure(opreg::Ctx& ctx, const GitDeployConfigureParams& p);
base::Result<GitChanged> gitDeploy(opreg::Ctx& ctx, const GitDeployParams& p);
base::Result<GitChanged> gitRollback(opreg::Ctx& ctx, const GitRollbackParams& p);
// The resolved deploy root the worker's "deploy-check" answers.
base::Result<std::string> gitValidateDeployRoot(opreg::Ctx& ctx, const state::Account& account, gitRequest req);

// A release id, alone or with one collision suffix -2 … -51.
bool isReleaseName(std::string_view name);

}  // namespace kelvra::git
