// The profile operations: list the profiles this node can apply, describe
// one, show how far the node has drifted from its own, and apply one (or
// show what applying it would change). Only profile.apply changes the node;
// drift is reported, never undone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "profile/drift.hpp"
#include "profile/plan.hpp"
#include "profile/profile.hpp"
#include "state/node.hpp"
#include "state/php_policy.hpp"

namespace kelvra::profile {

struct ProfileListParams {};
KV_RECORD(ProfileListParams);
struct ProfileShowParams {
  std::string Profile;
  bool YAML = false;
  bool Rendered = false;
};
KV_RECORD(ProfileShowParams, KV_FIELD(Profile, R"(json:"profile" arg:"1" doc:"Profile to describe")"),
          KV_FIELD(YAML, R"(json:"yaml" cli:"yaml" doc:"Print the preset's YAML instead of a summary")"),
          KV_FIELD(Rendered, R"(json:"rendered" cli:"rendered" doc:"Print the drop-ins as they would be written on this machine")"));
struct ProfileStatusParams {};
KV_RECORD(ProfileStatusParams);
struct ProfileApplyParams {
  std::string Profile;
  bool DryRun = false;
};
KV_RECORD(ProfileApplyParams, KV_FIELD(Profile, R"(json:"profile" arg:"1" doc:"Profile to apply")"),
          KV_FIELD(DryRun, R"(json:"dry_run" cli:"dry-run" doc:"Show what would change and change nothing")"));

struct ProfileView {
  std::string Name, Summary, Origin;
  std::optional<std::vector<std::string>> Roles;  // absent (null) for a profile that cannot be read
  std::string Webserver, LSCache;
  std::vector<std::string> Tools;
  std::vector<ProfileDropinChange> Dropins;
  std::map<std::string, state::PHPDirective> PHPPolicy;
  std::optional<WordPressDefaults> WordPress;
  std::optional<state::DBLimits> DBLimits;
  std::map<std::string, std::string> Rendered;
  std::vector<std::string> Notes;
  bool Current = false;
  std::string Source;
  std::string Text() const;
};
KV_RECORD(ProfileView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Summary, R"(json:"summary")"),
          KV_FIELD(Origin, R"(json:"origin")"), KV_FIELD(Roles, R"(json:"roles")"),
          KV_FIELD(Webserver, R"(json:"webserver,omitempty")"), KV_FIELD(LSCache, R"(json:"lscache,omitempty")"),
          KV_FIELD(Tools, R"(json:"tools,omitempty")"), KV_FIELD(Dropins, R"(json:"dropins,omitempty")"),
          KV_FIELD(PHPPolicy, R"(json:"php_policy,omitempty")"), KV_FIELD(WordPress, R"(json:"wordpress,omitempty")"),
          KV_FIELD(DBLimits, R"(json:"db_limits,omitempty")"), KV_FIELD(Rendered, R"(json:"rendered,omitempty")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"), KV_FIELD(Current, R"(json:"current")"),
          KV_FIELD(Source, R"(json:"source,omitempty")"));

struct ProfileList {
  std::string Node, Current;
  std::vector<ProfileView> Profiles;
  std::string Text() const;
};
KV_RECORD(ProfileList, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Current, R"(json:"current,omitempty")"),
          KV_FIELD(Profiles, R"(json:"profiles")"));

struct ProfileStatus {
  std::string Node, Profile, Summary;
  std::vector<ProfileDrift> Drift;
  int64_t MemoryMB = 0;
  std::string Text() const;
};
KV_RECORD(ProfileStatus, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Profile, R"(json:"profile,omitempty")"),
          KV_FIELD(Summary, R"(json:"summary,omitempty")"), KV_FIELD(Drift, R"(json:"drift")"),
          KV_FIELD(MemoryMB, R"(json:"memory_mb,omitempty")"));

// The node record, or on a machine that is not set up an empty one named
// after the system's host name.
state::NodeState nodeOrBare();

base::Result<ProfileList> profileListOp(opreg::Ctx& ctx, const ProfileListParams&);
base::Result<ProfileView> profileShowOp(opreg::Ctx& ctx, const ProfileShowParams& p);
base::Result<ProfileStatus> profileStatusOp(opreg::Ctx& ctx, const ProfileStatusParams&);
base::Result<ProfilePlan> profileApplyOp(opreg::Ctx& ctx, const ProfileApplyParams& p);

void registerProfiles();

}  // namespace kelvra::profile
