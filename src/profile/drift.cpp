/*
 * Compares a node's desired state with a resolved profile and collects the differences as entries.
 * Roles and tools go through driftSets, which reports both directions; for the web server,
 * LSCache, WordPress and the database limits, a value the profile leaves unset is no difference.
 * The node state comes in as an argument, while the stored drop-ins and the PHP policy are read
 * from disk during the call, so the result depends on those files too. Each entry carries its text
 * twice, as a plain string and as a keyed message.
 */
#include "profile/drift.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "profile/dropin_store.hpp"
#include "profile/dropin_targets.hpp"
#include "state/php_policy.hpp"

namespace kelvra::profile {

namespace {

opreg::Message msg(const char* key, std::string text, std::map<std::string, std::string> args = {}) {
  return opreg::Message{.Key = key, .Args = std::move(args), .Text = std::move(text)};
}

// Detail is copied out of `m` before DetailMsg takes `m` itself. Braced initializers run in order,
// so the two must stay this way round, or Detail would be read from a moved-from message.
ProfileDrift entry(std::string kind, std::string item, std::string direction, opreg::Message m) {
  return ProfileDrift{.Kind = std::move(kind), .Item = std::move(item), .Direction = std::move(direction),
                      .Detail = m.Text, .DetailMsg = std::move(m)};
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string ceilingText(const std::string& max) { return max.empty() ? "(no ceiling)" : max; }

std::string dbLimitText(const state::DBLimits& l) {
  auto n = [](int64_t v) { return v <= 0 ? std::string("unlimited") : std::to_string(v); };
  return "max-conn " + n(l.MaxUserConnections) + ", max-qph " + n(l.MaxQueriesPerHour);
}

// The sort is for the order of the output; the lookup itself is linear. An item that stands twice
// on one side and not on the other is listed twice. With have {web, db, ftp, backup} and want
// {web, db, dns, ftp, mail} the result is backup added, dns missing, mail missing.
std::vector<ProfileDrift> driftSets(const std::string& kind, std::vector<std::string> have, std::vector<std::string> want,
                                    const opreg::Message& extra, const opreg::Message& missing) {
  std::vector<ProfileDrift> out;
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  for (const std::string& item : have)
    if (!contains(want, item)) out.push_back(entry(kind, item, "added", extra));
  for (const std::string& item : want)
    if (!contains(have, item)) out.push_back(entry(kind, item, "missing", missing));
  return out;
}

std::vector<ProfileDrift> DriftBetween(const state::NodeState& node, const NodeProfile& p) {
  std::vector<ProfileDrift> out;
  auto add = [&](std::vector<ProfileDrift> more) { out.insert(out.end(), more.begin(), more.end()); };

  add(driftSets("role", node.Roles, p.Roles,
                msg("profile.drift.roleExtra", "this node serves it, the profile does not name it"),
                msg("profile.drift.roleMissing", "the profile names it, this node does not serve it")));

  for (const std::string& role : p.Roles) {
    // A role this node does not serve is already listed as missing above; its placement would be a
    // second entry for the same gap.
    if (!node.HasRole(role)) continue;
    auto it = p.Placement.find(role);
    // Offered to customers is the default: a role without a placement entry, or with one that
    // leaves Placeable unset, counts as true.
    const bool want = it == p.Placement.end() || it->second.Placeable.value_or(true);
    if (node.RolePlaceable(role) == want) continue;
    out.push_back(entry("placement", role, "changed",
                        want ? msg("profile.drift.placementOffered", "the profile offers this role to customers")
                             : msg("profile.drift.placementOwnUse", "the profile keeps this role for the machine's own use")));
  }

  add(driftSets("tool", node.Tools, p.Tools, msg("profile.drift.toolExtra", "installed here, not part of the profile"),
                msg("profile.drift.toolMissing", "part of the profile, not installed here")));

  if (!p.Webserver.empty() && node.Webserver != p.Webserver)
    out.push_back(entry("webserver", node.Webserver, "changed",
                        msg("profile.drift.webserver", base::Sprintf("the profile asks for %s", p.Webserver),
                            {{"webserver", p.Webserver}})));

  // LSCache is compared only while the node itself runs LiteSpeed. On nginx with a LiteSpeed
  // profile the web server entry above is the whole report.
  if (p.LSCache && node.Webserver == "litespeed" && node.LiteSpeed.LSCache != *p.LSCache)
    out.push_back(entry("lscache", "lscache", "changed",
                        *p.LSCache ? msg("profile.drift.lscacheOn", "the profile asks for LSCache on")
                                   : msg("profile.drift.lscacheOff", "the profile asks for LSCache off")));

  for (const auto& [name, text] : p.Dropins) {  // std::map: sorted by target
    auto target = LookupDropinTarget(name);
    // A target name that is not known is passed over. The comparison below is byte for byte, so a
    // lost final newline is already a change.
    if (!target) continue;
    auto stored = LoadDropin(*target);
    if (!stored || *stored == text) continue;
    if (!base::ascii::TrimSpace(*stored).empty())
      out.push_back(entry("dropin", name, "changed",
                          msg("profile.drift.dropinChanged", "the drop-in on this node is not the profile's")));
    else
      out.push_back(entry("dropin", name, "missing",
                          msg("profile.drift.dropinMissing", "the profile brings a drop-in this node does not have")));
  }

  if (!p.PHPPolicy.empty()) {
    if (auto policy = state::LoadPHPPolicy()) {
      // One way only: a directive the policy has and the profile does not name is no drift.
      for (const auto& [name, want] : p.PHPPolicy) {
        auto have = policy->Directives.find(name);
        if (have == policy->Directives.end()) {
          out.push_back(entry("php-policy", name, "missing",
                              msg("profile.drift.phpPolicyMissing",
                                  "the profile sets this ceiling, the policy does not have the directive")));
        } else if (have->second.Max != want.Max || have->second.Scope != want.Scope) {
          const std::string h = ceilingText(have->second.Max), w = ceilingText(want.Max);
          out.push_back(entry("php-policy", name, "changed",
                              msg("profile.drift.phpPolicyChanged",
                                  base::Sprintf("the policy allows %s, the profile asks for %s", h, w),
                                  {{"have", h}, {"want", w}})));
        }
      }
    }
  }

  // Compared as a whole: one entry, however many of the defaults differ.
  if (p.WordPress && !Equal(*p.WordPress, node.WordPress))
    out.push_back(entry("wordpress", "defaults", "changed",
                        msg("profile.drift.wordpress", "the WordPress defaults on this node are not the profile's")));

  if (p.DBLimits) {
    const state::DBLimits& have = node.Database.Limits;
    if (have.MaxUserConnections != p.DBLimits->MaxUserConnections ||
        have.MaxQueriesPerHour != p.DBLimits->MaxQueriesPerHour) {
      const std::string h = dbLimitText(have), w = dbLimitText(*p.DBLimits);
      out.push_back(entry("db-limits", "defaults", "changed",
                          msg("profile.drift.dbLimits", base::Sprintf("this node hands out %s, the profile asks for %s", h, w),
                              {{"have", h}, {"want", w}})));
    }
  }
  return out;
}

}  // namespace kelvra::profile
