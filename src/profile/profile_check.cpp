/*
 * Turns a node's record into the list of its differences from the profile it names, and packs that
 * list into one doctor row. nodeProfileDrift loads the profile, renders it for this machine's
 * memory and compares; a failure in either of the first two steps becomes a drift entry, not an
 * error. checkProfile calls it and words the result as a keyed message.
 */
#include "profile/profile_check.hpp"

#include <string>

#include "base/fmt.hpp"
#include "profile/profile.hpp"
#include "sys/host.hpp"

namespace kelvra::profile {

std::vector<ProfileDrift> nodeProfileDrift(const state::NodeState& node) {
  if (node.Profile.empty()) return {};
  auto p = LoadNodeProfile(node.Profile);
  if (!p)
    return {ProfileDrift{.Kind = "profile", .Item = node.Profile, .Direction = "missing",
                         .Detail = "this node names a profile that no longer exists on it"}};
  auto resolved = Resolve(*p, sys::MemTotalMB());
  // A profile that loads can still fail here: with the memory unknown (0), a drop-in sized by
  // memPct has nothing to be sized from.
  if (!resolved)
    return {ProfileDrift{.Kind = "profile", .Item = node.Profile, .Direction = "changed",
                         .Detail = "the profile could not be rendered for this machine: " + resolved.error().Message()}};
  return DriftBetween(node, *resolved);
}

advisor::NodeCheck checkProfile(const state::NodeState& node) {
  advisor::NodeCheck row;
  row.Name = "profile";
  row.OK = true;
  opreg::Message m;
  if (node.Profile.empty()) {
    m = {.Key = "check.detail.profile-none", .Text = "no profile applied (kelvctl profile list)"};
  } else if (std::vector<ProfileDrift> drift = nodeProfileDrift(node); drift.empty()) {
    m = {.Key = "check.detail.profile-clean", .Args = {{"profile", node.Profile}}, .Text = node.Profile + ", no drift"};
  } else {
    row.Warn = true;
    const std::string first = drift.front().String();
    const std::string count = std::to_string(drift.size());
    // The message quotes only the first entry. With 3 differences it says 3 and ends in (+2 more);
    // with one it takes the key that has no "more" argument.
    if (drift.size() == 1) {
      m = {.Key = "check.detail.profile-drift",
           .Args = {{"profile", node.Profile}, {"count", count}, {"drift", first}},
           .Text = base::Sprintf("%s — %d difference(s): %s", node.Profile, drift.size(), first)};
    } else {
      const std::string more = std::to_string(drift.size() - 1);
      m = {.Key = "check.detail.profile-drift-more",
           .Args = {{"profile", node.Profile}, {"count", count}, {"drift", first}, {"more", more}},
           .Text = base::Sprintf("%s — %d difference(s): %s (+%d more)", node.Profile, drift.size(), first,
                                 drift.size() - 1)};
    }
  }
  row.addDetail({m});
  return row;
}

}  // namespace kelvra::profile
