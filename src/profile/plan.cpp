/*
 * Turns a named node profile into a plan: the list of differences between what the profile asks
 * for and what the node has now. loadProfileFor loads, validates and resolves the profile,
 * planProfile compares the result with the node, and Text prints the plan for the operator. The
 * plan only describes changes and the node is passed as const. An empty string or list in a plan
 * means no change, and both Empty and Text rely on that. Bindings on roles that would be removed
 * are collected as well, since they block the switch.
 */
#include "profile/plan.hpp"

#include <algorithm>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "lifecycle/roles.hpp"
#include "opreg/failure.hpp"
#include "profile/drift.hpp"
#include "profile/dropin_store.hpp"
#include "profile/dropin_targets.hpp"
#include "profile/tools_catalog.hpp"
#include "state/php_policy.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kDefaultAppWindow = "05:00-07:00";

// An unset window means the default one, so windows must be compared through this function.
// Otherwise "" and "05:00-07:00" would show up as a change.
std::string appWindow(const state::AppUpdatesConfig& a) { return a.Window.empty() ? kDefaultAppWindow : a.Window; }
const char* onOff(bool b) { return b ? "on" : "off"; }

}  // namespace

// Returns what to add first and what to remove second. The arguments are copies because
// set_difference needs sorted input. Duplicates are erased because it counts repeats: with
// {valkey, valkey} against {valkey} it would otherwise report valkey for removal.
std::pair<std::vector<std::string>, std::vector<std::string>> setDiff(std::vector<std::string> have,
                                                                      std::vector<std::string> want) {
  std::sort(have.begin(), have.end());
  have.erase(std::unique(have.begin(), have.end()), have.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> add, remove;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(add));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(remove));
  return {add, remove};
}

// Joins the words with single spaces, so "  a \n b " becomes "a b" and blank text becomes "". The
// space is added only in front of a later word, which is why none is left at either end.
std::string collapseSpace(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::ascii::IsSpace(text[i])) i++;
    size_t j = i;
    while (j < text.size() && !base::ascii::IsSpace(text[j])) j++;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Never returns an empty string. A node state that cannot be loaded is treated like one without a
// hostname and falls through to the system's name.
std::string hostnameOrNode() {
  if (auto node = state::LoadNode(); node && !node->Hostname.empty()) return node->Hostname;
  if (std::string h = sys::Hostname(); !h.empty()) return h;
  return "this machine";
}

std::string profileDBLimitText(const state::DBLimits& l) { return dbLimitText(l); }

std::vector<std::string> profileDropinTargets(const NodeProfile& p) {
  std::vector<std::string> out;
  for (const auto& [target, text] : p.Dropins) out.push_back(target);  // std::map: sorted
  return out;
}

// Collects all problems before failing, so that the operator can correct the profile in one go. An
// empty error means it is valid.
base::Error validateProfile(const NodeProfile& p) {
  std::vector<std::string> problems;
  if (p.Roles.empty()) problems.push_back("it names no roles at all");
  std::vector<std::string> known;
  for (const auto& [name, summary] : lifecycle::knownRoles()) known.push_back(name);
  std::sort(known.begin(), known.end());
  for (const std::string& r : p.Roles)
    if (!lifecycle::isKnownRole(r))
      problems.push_back(base::Sprintf("role %q does not exist (%s)", r, textfmt::Join(known, ", ")));
  for (const auto& [role, placement] : p.Placement) {  // std::map: sorted
    if (std::find(p.Roles.begin(), p.Roles.end(), role) == p.Roles.end())
      problems.push_back(base::Sprintf("placement names %q, which is not one of the profile's roles", role));
    // Only an explicit false is refused. A mail placement that leaves the setting out passes.
    if (role == "mail" && placement.Placeable && !*placement.Placeable)
      problems.push_back("placement: the mail role is what a mail server is for; it cannot be internal");
  }
  for (const std::string& t : p.Tools)
    if (auto parsed = ParseToolName(t); !parsed) problems.push_back(base::Sprintf("tool %q: %v", t, parsed.error()));
  // An empty webserver is valid and means the profile does not choose one.
  if (!p.Webserver.empty() && p.Webserver != "nginx" && p.Webserver != "apache" && p.Webserver != "litespeed" &&
      p.Webserver != "nginx_apache")
    problems.push_back(base::Sprintf("webserver %q is not a provider", p.Webserver));
  // This tests whether lscache is set, not whether it is on, so "lscache: false" is also refused
  // unless the profile itself names litespeed.
  if (p.LSCache && p.Webserver != "litespeed")
    problems.push_back("lscache only means something under the litespeed provider");
  if (p.WordPress && !p.WordPress->ObjectCache.empty() && p.WordPress->ObjectCache != "redis")
    problems.push_back(base::Sprintf("wordpress.object_cache %q is not a backend — leave it out, or say redis",
                                     p.WordPress->ObjectCache));
  if (problems.empty()) return {};
  return opreg::Fail("invalid_state", "profile",
                     base::Sprintf("profile %s cannot be applied:\n  %s", p.Name, textfmt::Join(problems, "\n  ")));
}

// The order matters: the profile is validated as written, then resolved against this machine's
// memory, and only then are the drop-ins checked, because the resolved text is what gets planned.
base::Result<NodeProfile> loadProfileFor(const std::string& name) {
  auto p = LoadNodeProfile(name);
  if (!p) return base::Fail(opreg::Fail("not_found", "profile", p.error().Message()));
  if (base::Error err = validateProfile(*p)) return base::Fail(err);
  auto resolved = Resolve(*p, sys::MemTotalMB());
  if (!resolved) return base::Fail(opreg::Fail("invalid_state", "profile", resolved.error().Message()));
  for (const auto& [target, text] : resolved->Dropins) {
    auto t = LookupDropinTarget(target);
    if (!t)
      return base::Fail(opreg::Fail("invalid_state", "profile",
                                    base::Sprintf("profile %s brings a drop-in for %q: %v", resolved->Name, target,
                                                  t.error())));
    // Only the first violation is quoted, although the check may return several.
    if (auto violations = CheckDropin(text, *t); !violations.empty())
      return base::Fail(opreg::Fail("forbidden_directive", "profile",
                                    base::Sprintf("profile %s's %s drop-in sets something a drop-in may not set: %s",
                                                  resolved->Name, target, violations.front().Error())));
  }
  return resolved;
}

// Roles and tools are compared as complete lists, so whatever the node has and the profile omits
// is planned for removal. The other settings are compared only where the profile sets them.
// Failing to read stored state fails the whole plan, as a partial one would look like fewer
// changes.
base::Result<ProfilePlan> planProfile(const state::NodeState& node, const NodeProfile& p) {
  ProfilePlan plan;
  plan.Node = node.Hostname;
  plan.Profile = p.Name;
  plan.Summary = p.Summary;
  plan.Current = node.Profile;
  plan.Notes = p.Notes;
  std::tie(plan.RolesAdd, plan.RolesRemove) = setDiff(node.Roles, p.Roles);
  // With redis and wp-cli on the node and only wp-cli in the profile, ToolsRemove becomes {redis}.
  // A profile with no tools removes them all.
  std::tie(plan.ToolsAdd, plan.ToolsRemove) = setDiff(node.Tools, p.Tools);
  if (!p.Webserver.empty() && p.Webserver != node.Webserver) plan.Webserver = p.Webserver;
  if (p.LSCache && *p.LSCache != node.LiteSpeed.LSCache) plan.LSCache = onOff(*p.LSCache);

  for (const auto& [name, text] : p.Dropins) {
    auto target = LookupDropinTarget(name);
    if (!target) return base::Fail(target.error());
    auto stored = LoadDropin(*target);
    if (!stored) return base::Fail(stored.error());
    // The comparison is exact, so a change in whitespace alone counts as "replaced". A stored text
    // that is blank counts as "new", because there is nothing to lose. Unchanged entries are
    // recorded too and filtered out by the readers of the plan.
    const char* action = *stored == text                               ? "unchanged"
                         : base::ascii::TrimSpace(*stored).empty() ? "new"
                                                                   : "replaced";
    plan.Dropins.push_back({name, action, static_cast<int64_t>(text.size())});
  }

  // The policy is loaded only when the profile has directives. Those that only the node has are
  // not mentioned, as the profile does not remove them.
  if (!p.PHPPolicy.empty()) {
    auto policy = state::LoadPHPPolicy();
    if (!policy) return base::Fail(policy.error());
    for (const auto& [name, want] : p.PHPPolicy) {
      // A change of scope alone is listed too, with the same ceiling on both sides of the arrow.
      auto have = policy->Directives.find(name);
      if (have == policy->Directives.end())
        plan.Policy.push_back(base::Sprintf("%s → %s (new)", name, ceilingText(want.Max)));
      else if (have->second.Max != want.Max || have->second.Scope != want.Scope)
        plan.Policy.push_back(base::Sprintf("%s %s → %s", name, ceilingText(have->second.Max), ceilingText(want.Max)));
    }
  }

  if (p.WordPress && !Equal(*p.WordPress, node.WordPress)) {
    std::vector<std::string> parts;
    if (!p.WordPress->ObjectCache.empty()) parts.push_back("object cache " + p.WordPress->ObjectCache);
    if (!p.WordPress->Plugins.empty()) parts.push_back("new sites get " + textfmt::Join(p.WordPress->Plugins, ", "));
    // Clearing the defaults is a change as well, so it needs a text of its own. An empty string
    // would read as no change.
    plan.WordPress = parts.empty() ? "no defaults" : textfmt::Join(parts, "; ");
  }

  // If only the window differs, the line reads like "on → on (02:00-04:00)", where the window
  // shown is the profile's.
  if (p.AppUpdates && (p.AppUpdates->Auto != node.Apps.Auto || appWindow(*p.AppUpdates) != appWindow(node.Apps)))
    plan.AppUpdates = base::Sprintf("%s → %s (%s)", onOff(node.Apps.Auto), onOff(p.AppUpdates->Auto),
                                    appWindow(*p.AppUpdates));

  if (p.DBLimits) {
    const state::DBLimits& have = node.Database.Limits;
    if (have.MaxUserConnections != p.DBLimits->MaxUserConnections ||
        have.MaxQueriesPerHour != p.DBLimits->MaxQueriesPerHour)
      plan.DBLimits = base::Sprintf("%s → %s", profileDBLimitText(have), profileDBLimitText(*p.DBLimits));
  }

  // A role is placeable unless the profile says false. One the node does not have yet counts as
  // placeable now, so adding it gives a placement line only when the profile makes it internal.
  // Roles about to be removed are not looked at.
  for (const std::string& role : p.Roles) {
    auto it = p.Placement.find(role);
    const bool want = it == p.Placement.end() || it->second.Placeable.value_or(true);
    const bool current = !node.HasRole(role) || node.RolePlaceable(role);
    if (want != current)
      plan.Placement.push_back(role + (want ? " → placeable" : " → internal (not placeable)"));
  }

  plan.Narrowing = !plan.RolesRemove.empty() || !plan.ToolsRemove.empty();
  // Bindings matter only for roles being taken off. If they cannot be determined the plan fails,
  // since treating that as "none" would let a role go that something still uses.
  for (const std::string& role : plan.RolesRemove) {
    auto bindings = bindingsForRole(node, role);
    if (!bindings)
      return base::Fail(opreg::Fail(
          "invalid_state", "profile",
          base::Sprintf("whether the %s role can be taken off this node could not be established: %v", role,
                        bindings.error())));
    plan.Blocking.insert(plan.Blocking.end(), bindings->begin(), bindings->end());
  }
  return plan;
}

base::Error blockedByBindings(const ProfilePlan& plan) { return blockedByBindings(plan.Profile, plan.Blocking); }

// Each kind of change has to be tested here, or a plan holding only that kind would be shown as
// "Nothing to do". Blocking needs no test, because bindings are gathered only for entries in
// RolesRemove, which already make the plan non-empty.
bool ProfilePlan::Empty() const {
  if (!RolesAdd.empty() || !RolesRemove.empty() || !ToolsAdd.empty() || !ToolsRemove.empty() || !Webserver.empty() ||
      !LSCache.empty())
    return false;
  for (const ProfileDropinChange& d : Dropins)
    if (d.Action != "unchanged") return false;
  return Policy.empty() && WordPress.empty() && AppUpdates.empty() && DBLimits.empty() && Placement.empty();
}

std::string ProfilePlan::Text() const {
  std::string out = base::Sprintf("profile %s — %s\n", Profile, Summary);
  if (!Current.empty() && Current != Profile) out += base::Sprintf("this node carries %s\n", Current);
  const bool empty = Empty();
  if (empty) out += "\nNothing to do: this node already matches the profile.\n";
  out += "\n";
  // Skips empty values, and joining an empty list gives an empty value, so the calls below need no
  // checks of their own.
  auto line = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) out += base::Sprintf("  %-14s %s\n", label, value);
  };
  auto list = [&](std::string_view label, const std::vector<std::string>& values) {
    line(label, textfmt::Join(values, ", "));
  };
  list("roles +", RolesAdd);
  // The escape is the minus sign U+2212, not a hyphen, so a search of the output for "roles -"
  // finds nothing.
  list("roles \u2212", RolesRemove);
  list("tools +", ToolsAdd);
  list("tools \u2212", ToolsRemove);
  line("webserver", Webserver);
  line("lscache", LSCache);
  for (const ProfileDropinChange& d : Dropins)
    if (d.Action != "unchanged")
      out += base::Sprintf("  %-14s %s (%d bytes)\n", "drop-in " + d.Action, d.Target, d.Bytes);
  list("php policy", Policy);
  line("wordpress", WordPress);
  line("app updates", AppUpdates);
  line("db limits", DBLimits);
  list("placement", Placement);
  if (!Blocking.empty()) {
    out += base::Sprintf("\n%d binding(s) block this switch:\n", Blocking.size());
    for (const ProfileBinding& b : Blocking) out += "  " + b.String() + "\n";
  }
  if (!Notes.empty()) {
    out += "\nNotes:\n";
    // Notes may span several lines in the profile, and collapsing the whitespace keeps each one on
    // a single bullet line.
    for (const std::string& n : Notes) out += "  - " + collapseSpace(n) + "\n";
  }
  // Blocking is tested first, so a blocked plan ends with the refusal whatever Applied says. A
  // plan that is empty and not applied gets no closing line, as the text near the top already said
  // there is nothing to do.
  if (!Blocking.empty()) out += "\nRefused. Nothing on this node was changed.\n";
  else if (Applied) out += "\nApplied. Check it with: kelvctl profile status\n";
  else if (!empty) out += "\nDry run — nothing was changed. Apply it with: kelvctl profile apply " + Profile + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines have been stripped by now, so the caller decides how the output ends.
  return out;
}

}  // namespace kelvra::profile
