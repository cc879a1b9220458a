// A profile switch before anything is written: the profile loaded and
// checked for this machine, and the plan of what applying it would change
// (roles, tools, provider, drop-ins, PHP ceilings, defaults, placement) with
// the bindings that block it. Nothing here writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "profile/bindings.hpp"
#include "profile/profile.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

struct ProfileDropinChange {
  std::string Target;
  std::string Action;  // new, unchanged, replaced ("profile" in a profile's view)
  int64_t Bytes = 0;
};
KV_RECORD(ProfileDropinChange, KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Action, R"(json:"action")"),
          KV_FIELD(Bytes, R"(json:"bytes")"));

struct ProfilePlan {
  std::string Node;
  std::string Profile;
  std::string Summary;
  std::string Current;
  std::vector<std::string> RolesAdd, RolesRemove, ToolsAdd, ToolsRemove;
  std::string Webserver;
  std::string LSCache;  // "on", "off" or "" (no change)
  std::vector<ProfileDropinChange> Dropins;
  std::vector<std::string> Policy;
  std::string WordPress;
  std::string AppUpdates;
  std::string DBLimits;
  std::vector<std::string> Placement;
  bool Narrowing = false;
  std::vector<ProfileBinding> Blocking;
  bool Applied = false;
  std::vector<std::string> Notes;

  // Whether applying it changes nothing (bindings, notes and flags aside).
  bool Empty() const;
  // The command line's rendering.
  std::string Text() const;
};
KV_RECORD(ProfilePlan, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Profile, R"(json:"profile")"),
          KV_FIELD(Summary, R"(json:"summary")"), KV_FIELD(Current, R"(json:"current,omitempty")"),
          KV_FIELD(RolesAdd, R"(json:"roles_add,omitempty")"), KV_FIELD(RolesRemove, R"(json:"roles_remove,omitempty")"),
          KV_FIELD(ToolsAdd, R"(json:"tools_add,omitempty")"), KV_FIELD(ToolsRemove, R"(json:"tools_remove,omitempty")"),
          KV_FIELD(Webserver, R"(json:"webserver,omitempty")"), KV_FIELD(LSCache, R"(json:"lscache,omitempty")"),
          KV_FIELD(Dropins, R"(json:"dropins,omitempty")"), KV_FIELD(Policy, R"(json:"policy,omitempty")"),
          KV_FIELD(WordPress, R"(json:"wordpress,omitempty")"), KV_FIELD(AppUpdates, R"(json:"app_updates,omitempty")"),
          KV_FIELD(DBLimits, R"(json:"db_limits,omitempty")"), KV_FIELD(Placement, R"(json:"placement,omitempty")"),
          KV_FIELD(Narrowing, R"(json:"narrowing")"), KV_FIELD(Blocking, R"(json:"blocking,omitempty")"),
          KV_FIELD(Applied, R"(json:"applied")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"));

// The profile resolved for this machine's memory, checked and with every
// drop-in on a known target and free of forbidden directives; a failure on
// the field "profile".
base::Result<NodeProfile> loadProfileFor(const std::string& name);
// Every problem of the profile in one invalid_state failure; nil when none.
base::Error validateProfile(const NodeProfile& p);
// What applying `resolved` to `node` would change, with its bindings.
base::Result<ProfilePlan> planProfile(const state::NodeState& node, const NodeProfile& resolved);
// The profile_bindings refusal of a plan whose Blocking is not empty.
base::Error blockedByBindings(const ProfilePlan& plan);

// (items of want missing from have, items of have missing from want), sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> setDiff(std::vector<std::string> have,
                                                                      std::vector<std::string> want);
// The words of `text` joined by single blanks.
std::string collapseSpace(std::string_view text);
// node.yaml's host name, else the system's, else "this machine".
std::string hostnameOrNode();
// "max-conn %s, max-qph %s", each "unlimited" when 0 or less.
std::string profileDBLimitText(const state::DBLimits& l);
// The profile's drop-in targets, sorted.
std::vector<std::string> profileDropinTargets(const NodeProfile& p);

}  // namespace kelvra::profile
