#include "ip/register.hpp"

#include "ip/accounts.hpp"
#include "ip/addresses.hpp"
#include "opreg/registry.hpp"

namespace kelvra::ip {

void registerIPs() {
  opreg::Register<IPListParams, IPList>({.Name = "ip.list", .Summary = "List the node's addresses and the sites on them",
                                         .Method = "GET", .Path = "/v1/ips", .CLI = "ip list"},
                                        ipList);
  opreg::Register<IPAddParams, IPView>({.Name = "ip.add", .Summary = "Add an address to this node", .Method = "POST",
                                        .Path = "/v1/ips", .CLI = "ip add", .Mutates = true, .AIHidden = true},
                                       ipAdd);
  opreg::Register<IPRemoveParams, IPView>({.Name = "ip.remove", .Summary = "Take an address off this node",
                                           .Method = "DELETE", .Path = "/v1/ips/{address}", .CLI = "ip remove",
                                           .Aliases = {"ip delete"}, .Mutates = true, .AIHidden = true},
                                          ipRemove);
  opreg::Register<IPAssignParams, IPAssignment>({.Name = "ip.assign", .Summary = "Bind a domain to one of the node's addresses",
                                                 .Method = "PUT", .Path = "/v1/domains/{domain}/ip", .CLI = "ip assign",
                                                 .Mutates = true},
                                                ipAssign);
  opreg::Register<IPUnassignParams, IPAssignment>({.Name = "ip.unassign", .Summary = "Put a domain back on the shared pool",
                                                   .Method = "DELETE", .Path = "/v1/domains/{domain}/ip",
                                                   .CLI = "ip unassign", .Mutates = true},
                                                  ipUnassign);
}

void registerIPAccounts() {
  opreg::Register<IPAccountShowParams, IPAccountList>(
      {.Name = "ip.account.show", .Summary = "Show which address an account's sites and mail default to",
       .Method = "GET", .Path = "/v1/accounts/{account}/ip", .CLI = "ip account show", .Aliases = {"ip account list"}},
      ipAccountShow);
  opreg::Register<IPAccountSetParams, IPAccountBinding>(
      {.Name = "ip.account.set", .Summary = "Give an account a default address for all its sites and mail",
       .Method = "PUT", .Path = "/v1/accounts/{account}/ip", .CLI = "ip account set", .Mutates = true},
      ipAccountSet);
  opreg::Register<IPAccountClearParams, IPAccountBinding>(
      {.Name = "ip.account.clear", .Summary = "Put an account back on the address it inherits", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/ip", .CLI = "ip account clear", .Mutates = true},
      ipAccountClear);
}

}  // namespace kelvra::ip
