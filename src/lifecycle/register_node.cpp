// The node operations in the registry, in their fixed order, with the node
// doctor's registration.
#include "advisor/doctor.hpp"
#include "lifecycle/node_ops.hpp"
#include "opreg/registry.hpp"

namespace kelvra::lifecycle {

// Apart from the doctor, the operations here answer with a NodeView, so a caller gets a view of
// the node back from a change as well as from show.
void registerNode() {
  opreg::Register<NodeShowParams, NodeView>({.Name = "node.show", .Summary = "Show this node's roles and addresses",
                                             .Method = "GET", .Path = "/v1/node", .CLI = "node show"},
                                            nodeShow);
  // The CLI words are set apart from the registry name: node.setup is plain "setup" on the command
  // line, and node.webserver is "webserver set".
  opreg::Register<NodeSetupParams, NodeView>(
      {.Name = "node.setup", .Summary = "Turn a bare server into a Kelvra node", .Method = "POST",
       .Path = "/v1/node/setup", .CLI = "setup", .Mutates = true, .AIHidden = true},
      nodeSetup);
  // Adding posts to the collection of roles, so the path names no role; the role has to come with
  // the parameters.
  opreg::Register<NodeRoleAddParams, NodeView>(
      {.Name = "node.role.add", .Summary = "Install a role on this node", .Method = "POST", .Path = "/v1/node/roles",
       .CLI = "role add", .Mutates = true, .AIHidden = true},
      nodeRoleAdd);
  // Here the role is part of the path through the {role} placeholder, as it is for the placement
  // below.
  opreg::Register<NodeRoleRemoveParams, NodeView>(
      {.Name = "node.role.remove", .Summary = "Stop serving a role on this node", .Method = "DELETE",
       .Path = "/v1/node/roles/{role}", .CLI = "role remove", .Mutates = true, .AIHidden = true},
      nodeRoleRemove);
  opreg::Register<NodeRolePlacementParams, NodeView>(
      {.Name = "node.role.placement", .Summary = "Say whether customers may be placed on a role of this node",
       .Method = "PUT", .Path = "/v1/node/roles/{role}/placement", .CLI = "role placement", .Mutates = true,
       .AIHidden = true},
      nodeRolePlacement);
  opreg::Register<NodeWebserverParams, NodeView>(
      {.Name = "node.webserver", .Summary = "Switch the webserver provider", .Method = "PUT",
       .Path = "/v1/node/webserver", .CLI = "webserver set", .Mutates = true, .AIHidden = true},
      nodeWebserver);
  opreg::Register<NodeReconcileParams, NodeView>(
      {.Name = "node.reconcile", .Summary = "Re-render all configuration from /etc/kelvra", .Method = "POST",
       .Path = "/v1/node/reconcile", .CLI = "reconcile", .Mutates = true, .AIHidden = true},
      nodeReconcile);
  // Parameters, result and handler come from the advisor namespace. Like show it is a GET without
  // Mutates or AIHidden.
  opreg::Register<advisor::NodeDoctorParams, advisor::NodeHealth>(
      {.Name = "node.doctor", .Summary = "Run the node health checks", .Method = "GET", .Path = "/v1/node/doctor",
       .CLI = "doctor"},
      advisor::nodeDoctor);
}

}  // namespace kelvra::lifecycle
