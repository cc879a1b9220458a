// The four profile operations in the registry, in their fixed order.
#include "opreg/registry.hpp"
#include "profile/profile_ops.hpp"

namespace kelvra::profile {

// Each call ties a parameter type and a result type to the function that takes the one and returns
// the other. ProfileRecords compares these records by position, so a new or moved one needs the
// test's table changed too.
void registerProfiles() {
  opreg::Register<ProfileListParams, ProfileList>(
      {.Name = "profile.list", .Summary = "List the node profiles this node can apply", .Method = "GET",
       .Path = "/v1/profiles", .CLI = "profile list"},
      profileListOp);
  opreg::Register<ProfileShowParams, ProfileView>(
      {.Name = "profile.show", .Summary = "Describe one node profile", .Method = "GET",
       .Path = "/v1/profiles/{profile}", .CLI = "profile show"},
      profileShowOp);
  opreg::Register<ProfileStatusParams, ProfileStatus>(
      {.Name = "profile.status", .Summary = "Show this node's profile and how far it has drifted", .Method = "GET",
       .Path = "/v1/node/profile", .CLI = "profile status"},
      profileStatusOp);
  // Shares its path with profile.status and differs by method. Mutates belongs to the record and
  // not to the request, so a dry run counts as mutating too.
  opreg::Register<ProfileApplyParams, ProfilePlan>(
      {.Name = "profile.apply", .Summary = "Apply a node profile, or show what it would change", .Method = "PUT",
       .Path = "/v1/node/profile", .CLI = "profile apply", .Mutates = true, .AIHidden = true},
      profileApplyOp);
}

}  // namespace kelvra::profile
