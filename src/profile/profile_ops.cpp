/*
 * Carries out the list, show, status and apply operations on profiles and words the first three
 * results for the terminal. List and show go through nodeOrBare, so they answer on a machine
 * without a node record; status and apply load the record directly and fail without it. Apply
 * plans first, stops at blocking bindings, and writes only when it is not a dry run. Each
 * operation fills a plain result struct, and the Text methods build their output from that struct
 * and, in one case, the host name.
 */
#include "profile/profile_ops.hpp"

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "profile/apply.hpp"
#include "profile/profile_check.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

namespace {

std::string trimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Any failure to load the record ends in the bare one. Its empty Profile means no profile is
// marked as current.
state::NodeState nodeOrBare() {
  if (auto node = state::LoadNode()) return *node;
  state::NodeState bare;
  bare.Hostname = sys::Hostname();
  return bare;
}

base::Result<ProfileList> profileListOp(opreg::Ctx&, const ProfileListParams&) {
  const state::NodeState node = nodeOrBare();
  ProfileList out{.Node = node.Hostname, .Current = node.Profile};
  for (const std::string& name : ProfileNames()) {
    auto p = LoadNodeProfile(name);
    // One unreadable profile must not hide the others, so it gets a row with the first line of its
    // error; a longer text would break the table. Its Roles stay absent, which gives null in the
    // JSON.
    if (!p) {
      out.Profiles.push_back({.Name = name, .Summary = "cannot be read: " + textfmt::firstLine(p.error().Message())});
      continue;
    }
    out.Profiles.push_back({.Name = p->Name, .Summary = p->Summary, .Roles = p->Roles, .Current = p->Name == node.Profile});
  }
  return out;
}

base::Result<ProfileView> profileShowOp(opreg::Ctx&, const ProfileShowParams& params) {
  const state::NodeState node = nodeOrBare();
  // The source is looked up before the profile is loaded so that an unknown or invalid name comes
  // back as "not_found" on the field "profile". A profile that is found but fails to load keeps
  // its own error below.
  auto source = ProfileSource(params.Profile);
  if (!source) return base::Fail(opreg::Fail("not_found", "profile", source.error().Message()));
  auto p = loadProfileFor(params.Profile);
  if (!p) return base::Fail(p.error());
  ProfileView v{.Name = p->Name, .Summary = p->Summary, .Origin = source->source, .Roles = p->Roles,
                .Webserver = p->Webserver, .Tools = p->Tools, .PHPPolicy = p->PHPPolicy, .WordPress = p->WordPress,
                .DBLimits = p->DBLimits, .Notes = p->Notes, .Current = p->Name == node.Profile};
  // LSCache has three states: on, off, and not mentioned by the profile. The last leaves the
  // string empty, and the field then drops out of the JSON.
  if (p->LSCache) v.LSCache = *p->LSCache ? "on" : "off";
  for (const std::string& target : profileDropinTargets(*p))
    v.Dropins.push_back({target, "profile", static_cast<int64_t>(p->Dropins.at(target).size())});
  // Both flags may be set together. The JSON then carries both fields, while Text prints the
  // source alone.
  if (params.YAML) v.Source = source->text;
  if (params.Rendered) v.Rendered = p->Dropins;
  return v;
}

base::Result<ProfileStatus> profileStatusOp(opreg::Ctx&, const ProfileStatusParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  ProfileStatus out{.Node = node->Hostname, .Profile = node->Profile, .MemoryMB = sys::MemTotalMB()};
  if (!node->Profile.empty()) {
    // A load failure is not reported here: Summary stays empty, and nodeProfileDrift, which loads
    // the profile again, explains it in the drift list.
    if (auto p = LoadNodeProfile(node->Profile)) out.Summary = p->Summary;
    out.Drift = nodeProfileDrift(*node);
  }
  return out;
}

base::Result<ProfilePlan> profileApplyOp(opreg::Ctx& ctx, const ProfileApplyParams& params) {
  // Only a real apply needs root, and it is refused before the record or the profile is read.
  if (!params.DryRun) {
    if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  }
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto p = loadProfileFor(params.Profile);
  if (!p) return base::Fail(p.error());
  auto plan = planProfile(*node, *p);
  if (!plan) return base::Fail(plan.error());
  // This comes before the dry-run return, so a dry run of a blocked plan fails just as the real
  // apply would, instead of returning a plan that cannot be carried out.
  if (!plan->Blocking.empty()) return base::Fail(blockedByBindings(*plan));
  if (params.DryRun) return plan;
  if (base::Error err = applyProfile(ctx, *node, *p, *plan)) return base::Fail(err);
  // Set only after applyProfile has returned without error; a dry run hands the same plan back
  // with Applied still false.
  plan->Applied = true;
  return plan;
}

std::string ProfileView::Text() const {
  // The order of these tests decides what is shown: source first, then the rendered drop-ins, then
  // the summary. An empty source or map falls through to the next form.
  if (!Source.empty()) return trimNewlines(Source);
  if (!Rendered.empty()) {
    std::string out = base::Sprintf("%s — as it would be written on %s\n", Name, hostnameOrNode());
    for (const auto& [target, text] : Rendered) out += base::Sprintf("\n--- drop-in %s ---\n%s\n", target, trimNewlines(text));
    return trimNewlines(out);
  }
  std::string out = base::Sprintf("%s — %s\n", Name, Summary);
  out += base::Sprintf("  source     %s\n", Origin);
  out += base::Sprintf("  roles      %s\n", textfmt::joinOr(Roles.value_or(std::vector<std::string>{}), "(none)"));
  if (!Webserver.empty())
    out += base::Sprintf("  webserver  %s%s\n", Webserver, LSCache.empty() ? "" : " (lscache " + LSCache + ")");
  out += base::Sprintf("  tools      %s\n", textfmt::joinOr(Tools, "(none)"));
  for (const ProfileDropinChange& d : Dropins)
    out += base::Sprintf("  drop-in    %s (%d bytes, as rendered for this machine)\n", d.Target, d.Bytes);
  for (const auto& [name, d] : PHPPolicy)
    out += base::Sprintf("  php policy %s max %s\n", name, d.Max.empty() ? "(no ceiling)" : d.Max);
  if (WordPress && (!WordPress->ObjectCache.empty() || !WordPress->Plugins.empty()))
    out += base::Sprintf("  wordpress  object cache %s, new sites get %s\n",
                         WordPress->ObjectCache.empty() ? "(none)" : WordPress->ObjectCache,
                         textfmt::joinOr(WordPress->Plugins, "(nothing)"));
  // Absent limits print no line at all, so a reader can tell them from limits that are set but
  // unlimited.
  if (DBLimits)
    out += base::Sprintf("  db limits  %s (this node's default; a package may set its own)\n",
                         profileDBLimitText(*DBLimits));
  for (const std::string& n : Notes) out += "  note       " + collapseSpace(n) + "\n";
  if (Current) out += "  This node carries this profile.\n";
  return trimNewlines(out);
}

std::string ProfileList::Text() const {
  std::string out = "Profiles:\n";
  for (const ProfileView& v : Profiles)
    out += base::Sprintf("  %-2s %-12s %s\n", v.Current ? "on" : "", v.Name, v.Summary);
  out += "\n";
  if (!Current.empty())
    out += base::Sprintf("This node carries %s. `kelvctl profile status` shows how far it has drifted.\n", Current);
  else
    out += "This node carries no profile. `kelvctl profile apply <name>` gives it one;\nnothing changes until it does.\n";
  out += "Own presets go in /etc/kelvra/profiles/<name>.yaml and win over the built-in one.";
  return out;
}

std::string ProfileStatus::Text() const {
  if (Profile.empty())
    return "This node carries no profile.\n"
           "Give it one with: kelvctl profile apply shared   (kelvctl profile list names them)";
  std::string out = base::Sprintf("profile   %s — %s\n", Profile, Summary);
  out += base::Sprintf("memory    %d MB (what the profile's drop-ins are sized from)\n", MemoryMB);
  if (Drift.empty()) {
    out += "drift     none — this node matches its profile\n";
  } else {
    out += base::Sprintf("drift     %d difference(s). A profile is a starting point: these are\n", Drift.size());
    out += "          reported, never undone.\n\n";
    for (const ProfileDrift& d : Drift)
      out += base::Sprintf("  %-11s %-22s %-8s %s\n", d.Kind, d.Item, d.Direction, d.Detail);
    out += base::Sprintf("\nPut the node back on its profile with: kelvctl profile apply %s\n", Profile);
  }
  return trimNewlines(out);
}

}  // namespace kelvra::profile
